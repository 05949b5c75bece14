/*
 * Plays the tool's end of a serial line with blocking QSerialPort calls, so no event loop is
 * needed. Ports are opened on a line setting taken from the simulator's table, then used for
 * single exchanges or for sending a whole HEX file. The remaining functions look from outside:
 * whether a port can be opened, whether its lock file exists and whether the spy is loaded.
 */
#include "serialtalk.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSerialPort>

namespace line {

namespace {

QSerialPort::DataBits dataBitsOf(const SimDevice::LineSetting &setting)
{
    // Anything but 7 means 8 data bits.
    return setting.dataBits == 7 ? QSerialPort::Data7 : QSerialPort::Data8;
}

QSerialPort::Parity parityOf(const SimDevice::LineSetting &setting)
{
    return setting.parity == 'E'   ? QSerialPort::EvenParity
           : setting.parity == 'O' ? QSerialPort::OddParity
                                   : QSerialPort::NoParity;
}

} // namespace

bool openPort(QSerialPort &port, const QString &portName, const SimDevice::LineSetting &setting)
{
    port.setPortName(portName);
    port.setBaudRate(setting.baud);
    port.setDataBits(dataBitsOf(setting));
    port.setParity(parityOf(setting));
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    return port.open(QIODevice::ReadWrite);
}

bool openOnProtocol(QSerialPort &port, const QString &portName, int protocol)
{
    return openPort(port, portName, SimDevice::lineSettingOf(protocol));
}

bool applySetting(QSerialPort &port, const SimDevice::LineSetting &setting)
{
    bool ok = port.setBaudRate(setting.baud);
    // The setter stands left of &&, so it runs even when an earlier one failed.
    ok = port.setDataBits(dataBitsOf(setting)) && ok;
    ok = port.setParity(parityOf(setting)) && ok;
    return ok;
}

int protocolOf(const SimDevice::LineSetting &setting)
{
    // The table ends where the simulator answers with "listens on nothing" (baud 0).
    for (int protocol = 0; SimDevice::lineSettingOf(protocol).baud != 0; ++protocol) {
        if (SimDevice::lineSettingOf(protocol) == setting)
            return protocol;
    }
    return -1;
}

QByteArray collect(QSerialPort &port, int quietMs, int maxMs)
{
    // Bytes that came in before the call count as the first ones, so only the quiet time applies
    // after them.
    QByteArray data = port.readAll();
    QElapsedTimer total;
    total.start();
    while (true) {
        // With 200 and 2000, an empty buffer waits for what is left of the 2000 ms; once data is
        // there, each new chunk starts another 200 ms. maxMs therefore does not limit an answer
        // that keeps coming.
        const int wait = data.isEmpty() ? int(maxMs - total.elapsed()) : quietMs;
        if (wait <= 0 || !port.waitForReadyRead(wait))
            break;
        data += port.readAll();
    }
    return data;
}

QByteArray exchange(QSerialPort &port, const QByteArray &frame, int maxMs)
{
    port.write(frame);
    port.waitForBytesWritten(1000);
    return collect(port, 100, maxMs);
}

std::optional<QByteArrayList> sendImage(QSerialPort &port, const QString &hexPath, QByteArray *failure)
{
    QByteArray ignored;
    QByteArray &why = failure ? *failure : ignored;
    QFile file(hexPath);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QFile::encodeName(hexPath) + ": " + file.errorString().toLocal8Bit();
        return std::nullopt;
    }
    const auto taken = [](const QByteArray &answer) { return answer == "\x06" || answer == "WRT_P"; };
    QByteArrayList answers;
    for (const QByteArray &raw : file.readAll().trimmed().split('\n')) {
        // Trimming also removes a carriage return, so the record goes out without any line end.
        const QByteArray line = raw.trimmed();
        port.write(line);
        // The bootloader answers each line in one piece.
        const QByteArray answer = port.waitForReadyRead(1000) ? port.readAll() : QByteArray();
        if (!taken(answer)) {
            // The answer is shown in hex, so a reply of byte 0x15 to the last record reads
            // ":00000001FF -> 15".
            why = line + " -> " + (answer.isEmpty() ? QByteArray("no answer") : answer.toHex());
            return std::nullopt;
        }
        answers << answer;
    }
    return answers;
}

bool portIsFree(const QString &portName)
{
    return openErrorOf(portName).isEmpty();
}

QString openErrorOf(const QString &portName)
{
    QSerialPort probe(portName);
    if (!probe.open(QIODevice::ReadWrite))
        return probe.errorString();
    probe.close();
    return QString();
}

bool lockFileExists(const QString &ttyName)
{
    // Takes the bare tty name: "ttyUSB0" gives /var/lock/LCK..ttyUSB0.
    return QFile::exists(QStringLiteral("/var/lock/LCK..") + ttyName);
}

bool spyLoaded()
{
    return qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("linespy")) &&
           !qEnvironmentVariableIsEmpty("VELTRANA_LINESPY_LOG");
}

} // namespace line
