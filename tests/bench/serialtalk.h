#pragma once

#include "sim/simdevice.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <optional>

class QSerialPort;

// The tool's side of a bench adapter, as a plain serial program talks to it.
namespace line {

// The bootloader's line: 38400 baud 8N1.
const SimDevice::LineSetting bootloaderSetting{38400, 8, 'N'};

// Opens `portName` (a tty name or a pty path) on a line setting, 1 stop bit, no flow control.
bool openPort(QSerialPort &port, const QString &portName, const SimDevice::LineSetting &setting);
// Opens on the line setting the device listens on in meter protocol `protocol`.
bool openOnProtocol(QSerialPort &port, const QString &portName, int protocol);
// Changes the setting of an open port; on a pty, data bits and parity succeed only with the spy preloaded.
bool applySetting(QSerialPort &port, const SimDevice::LineSetting &setting);
// The meter protocol whose line setting this is, by the simulator's own table; -1 for none.
int protocolOf(const SimDevice::LineSetting &setting);

// Reads until `quietMs` pass without a new byte after the first one, or `maxMs` pass without any.
QByteArray collect(QSerialPort &port, int quietMs = 200, int maxMs = 2000);
// Writes `frame` and collects the answer (quiet after 100 ms).
QByteArray exchange(QSerialPort &port, const QByteArray &frame, int maxMs = 2000);

// Sends a HEX file to the bootloader line by line, as the firmware-update worker does after the go-ahead:
// each line once the one before is answered with 0x06 (record taken) or "WRT_P" (a flash page complete), in
// one read. The answers in order; std::nullopt when the file cannot be read or a line gets another answer or
// none within a second (`failure`, if given, then says which).
std::optional<QByteArrayList> sendImage(QSerialPort &port, const QString &hexPath,
                                        QByteArray *failure = nullptr);

// Whether someone else could open the port now, i.e. the tool has let go of it.
bool portIsFree(const QString &portName);
// Why a port cannot be opened by someone else; empty when it can.
QString openErrorOf(const QString &portName);
// Whether Qt's lock file for the port is there (in the test's private lock folder).
bool lockFileExists(const QString &ttyName);

// Whether the line-setting spy is preloaded and logging (CTest runs every test so); without it the simulator
// knows only the baud rate of the tool's port.
bool spyLoaded();

// The spy answers the serial-flag requests like a driver without them (ENOTTY), for the scope of one object.
struct SerialRequestsUnsupported
{
    SerialRequestsUnsupported() { qputenv("VELTRANA_LINESPY_SERIAL", "unsupported"); }
    ~SerialRequestsUnsupported() { qunsetenv("VELTRANA_LINESPY_SERIAL"); }
    SerialRequestsUnsupported(const SerialRequestsUnsupported &) = delete;
    SerialRequestsUnsupported &operator=(const SerialRequestsUnsupported &) = delete;
};

} // namespace line
