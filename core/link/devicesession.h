#pragma once

#include "link/commandlink.h"
#include "link/devicevariant.h"
#include "link/lowlatency.h"
#include "settings/readtable.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QSerialPort;

// A Veltrana on one serial port, without widgets (Qt Core and Qt SerialPort only). It runs the device
// protocol with the designed exchanges, attempts and pauses; front ends hook into it and decide what the user
// sees.
//
//   DeviceSession session;                    // owns its port; or DeviceSession(window's serialPort)
//   ConnectResult c = session.connectDevice("ttyUSB0");   // open on line setting 0, identify on 0, 1, 2
//   if (c.status == ConnectResult::Connected)  c.version.versionLine / .variant, session.lineSetting()
//   ReadoutResult r = session.readSettings(); // rows per variant; r.value("meter_reading"), r.complete
//   WriteStatus w = session.writeSetting("SETDEVADDR", "17");   // Accepted, Refused, NoReply or UnknownKey;
//   an
//                                              // accepted METERPROTOCOL moves the port's line setting
//   session.close();
//
// Every method blocks its caller for the exchanges it runs. A session and its port belong to the thread that
// uses them: one session per port, created and used (and destroyed) in the same thread; sessions of different
// ports may run in threads of their own at the same time. Before the first attempt of every command (each
// probe, each readout row, each write) the port's input is discarded; retries take what is waiting.
struct IdentifyResult
{
    bool complete = false;
    VersionInfo version;
    int lineSetting = -1; // the line setting that answered
};

struct ConnectResult
{
    enum Status
    {
        Connected,
        OpenFailed, // errorText holds the port's error text
        NoReply     // no complete identify reply on any line setting; the port is closed again
    };
    Status status = NoReply;
    QString errorText;
    VersionInfo version;
    int lineSetting = -1;
};

enum class WriteStatus
{
    Accepted,
    Refused,   // "VALUE_NOT_VALID"; not retried
    NoReply,   // three attempts without either token
    UnknownKey // no write command has this key; nothing was sent
};

struct ReadValue
{
    int row = -1; // index into readRows
    QString name; // readRows[row].name
    QString text; // the value line as the device sent it (may be empty)
};

struct ReadoutResult
{
    bool complete = false;   // every row for the variant was read
    int failedRow = -1;      // the row that got no complete reply in three attempts
    QList<ReadValue> values; // the rows read, in table order (up to the failed one)

    bool has(const QString &name) const;
    QString value(const QString &name) const;
};

// Points where a front end hooks into a readout. Each may be empty. The readout itself logs "DATA AVAILABLE!"
// and "RECEIVED!" of every attempt in veltrana.session.
struct ReadoutHooks
{
    std::function<void(const ReadRow &row)> afterWrite; // each attempt, right after the frame was written
    std::function<void(const ReadValue &read)> rowRead; // before the row's pause
};

class DeviceSession
{
public:
    // A port of its own, made in the thread that first opens it.
    DeviceSession();
    // Someone else's port (the main window keeps its own); it must outlive the session.
    explicit DeviceSession(QSerialPort &port);
    ~DeviceSession();
    DeviceSession(const DeviceSession &) = delete;
    DeviceSession &operator=(const DeviceSession &) = delete;

    // openPort(), then identify().
    ConnectResult connectDevice(const QString &portName);

    // close(), then opens the port on line setting 0 with no flow control and, where the driver has it, in
    // low-latency mode; false with errorString() when it does not open.
    bool openPort(const QString &portName);
    // The identify command on line settings 0, 1 and 2 in turn; the first complete reply wins and the port
    // keeps that line setting. Without one the port is closed.
    IdentifyResult identify();
    // Gives the adapter's previous latency flag back, then closes the port.
    void close();

    bool isOpen() const;
    QString errorString() const;
    VersionInfo version() const { return m_version; } // of the last successful identify
    DeviceVariant variant() const { return m_version.variant; }
    int lineSetting() const { return m_lineSetting; } // -1 while closed

    // The rows of the identified variant, or of the variant given (the window keeps its own flags).
    ReadoutResult readSettings(const ReadoutHooks &hooks = {});
    ReadoutResult readSettings(DeviceVariant variant, const ReadoutHooks &hooks = {});

    // One setting by its key (see writeTable); an unknown key is NoReply without anything sent.
    WriteStatus writeSetting(const QString &key, const QString &value);

    QSerialPort &port();

private:
    void applyLineSetting(int index);
    // One command: the port's input is discarded before its first attempt only (nothing heard before the
    // command is its answer, but a late answer to an earlier attempt is), then up to `attempts` attempts.
    ExchangeResult runCommand(const QByteArray &frame, int attempts, int writeTimeoutMs,
                              int firstReplyTimeoutMs, CompletionTest test, const ExchangeHooks &hooks = {});

    std::unique_ptr<QSerialPort> m_ownPort;
    QSerialPort *m_port;
    LowLatency m_lowLatency;
    VersionInfo m_version;
    int m_lineSetting = -1;
};
