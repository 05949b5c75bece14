#include "link/devicesession.h"

#include "link/commandlink.h"

#include <QSerialPort>

namespace {

constexpr int identifyWriteTimeoutMs = 1000;
constexpr int identifyFirstReplyTimeoutMs = 1500;
constexpr int lineSettingCount = 3;

} // namespace

DeviceSession::DeviceSession() : serialPort(nullptr) {}

DeviceSession::DeviceSession(QSerialPort &port) : serialPort(&port) {}

// The port may outlive the session open (the window closes its own when it goes): the adapter gets its
// latency flag back all the same.
DeviceSession::~DeviceSession()
{
    if (serialPort && serialPort->isOpen())
        lowLatency.restore(*serialPort);
}

QSerialPort &DeviceSession::port()
{
    if (!serialPort) {
        // Made here, not in the constructor, so that it belongs to the thread that uses it.
        ownPort = std::make_unique<QSerialPort>();
        serialPort = ownPort.get();
    }
    return *serialPort;
}

ConnectResult DeviceSession::connectDevice(const QString &portName)
{
    ConnectResult result;
    close();
    if (!openPort(portName)) {
        result.status = ConnectResult::OpenFailed;
        result.errorText = errorString();
        return result;
    }
    const IdentifyResult identifiedNow = identify();
    if (!identifiedNow.complete) {
        result.status = ConnectResult::NoReply;
        return result;
    }
    result.status = ConnectResult::Connected;
    result.version = identifiedNow.version;
    result.lineSetting = identifiedNow.lineSetting;
    return result;
}

bool DeviceSession::openPort(const QString &portName)
{
    QSerialPort &link = port();
    if (link.isOpen())
        close();
    // Line setting 0 plus the flow control, in the order the port is always configured.
    link.setBaudRate(300, QSerialPort::AllDirections);
    link.setPortName(portName);
    link.setDataBits(QSerialPort::Data7);
    link.setStopBits(QSerialPort::OneStop);
    link.setParity(QSerialPort::EvenParity);
    link.setFlowControl(QSerialPort::NoFlowControl);
    if (!link.open(QIODevice::ReadWrite))
        return false;
    lowLatency.enable(link);
    currentLineSetting = 0;
    return true;
}

IdentifyResult DeviceSession::identify()
{
    IdentifyResult result;
    QSerialPort &link = port();
    ExchangeResult reply;
    int lineSetting = 0;
    for (; lineSetting < lineSettingCount && !reply.complete; ++lineSetting) {
        if (lineSetting > 0)
            applyLineSetting(lineSetting);
        // Each probe is a command of its own: nothing heard before it counts as its answer.
        commandlink::discardInput(link);
        reply = commandlink::sendCommand(link, QByteArrayLiteral("/?!VERSION"), identifyWriteTimeoutMs,
                                         identifyFirstReplyTimeoutMs, CompletionTest::Identify);
    }
    if (!reply.complete) {
        close();
        return result;
    }
    result.complete = true;
    result.version = parseVersionLine(reply.line);
    result.lineSetting = lineSetting - 1;
    identified = result.version;
    return result;
}

void DeviceSession::close()
{
    if (serialPort && serialPort->isOpen()) {
        lowLatency.restore(*serialPort);
        serialPort->close();
    }
    currentLineSetting = -1;
}

bool DeviceSession::isOpen() const
{
    return serialPort && serialPort->isOpen();
}

QString DeviceSession::portName() const
{
    return serialPort ? serialPort->portName() : QString();
}

QString DeviceSession::errorString() const
{
    return serialPort ? serialPort->errorString() : QString();
}

void DeviceSession::applyLineSetting(int index)
{
    commandlink::applyLineSetting(port(), index);
    currentLineSetting = index;
}
