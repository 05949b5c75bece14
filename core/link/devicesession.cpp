#include "link/devicesession.h"

#include "link/commandlink.h"

#include <QSerialPort>

namespace {

constexpr int identifyWriteTimeoutMs = 1000;
constexpr int identifyFirstReplyTimeoutMs = 1500;
constexpr int identifyAttempts = 1; // per line setting
constexpr int lineSettingCount = 3;

} // namespace

DeviceSession::DeviceSession() : m_port(nullptr) {}

DeviceSession::DeviceSession(QSerialPort &port) : m_port(&port) {}

// The port may outlive the session open (the window closes its own when it goes): the adapter gets its
// latency flag back all the same.
DeviceSession::~DeviceSession()
{
    if (m_port)
        m_lowLatency.restore(*m_port);
}

QSerialPort &DeviceSession::port()
{
    if (!m_port) {
        // Made here, not in the constructor, so that it belongs to the thread that uses it.
        m_ownPort = std::make_unique<QSerialPort>();
        m_port = m_ownPort.get();
    }
    return *m_port;
}

ConnectResult DeviceSession::connectDevice(const QString &portName)
{
    ConnectResult result;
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
    // Also when the port is closed already: a latency hold left by a port its owner closed goes too.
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
    m_lowLatency.enable(link);
    m_lineSetting = 0;
    return true;
}

IdentifyResult DeviceSession::identify()
{
    IdentifyResult result;
    ExchangeResult reply;
    int lineSetting = 0;
    for (; lineSetting < lineSettingCount && !reply.complete; ++lineSetting) {
        if (lineSetting > 0)
            applyLineSetting(lineSetting);
        // Each probe is a command of its own: nothing heard before it counts as its answer.
        reply = runCommand(QByteArrayLiteral("/?!VERSION"), identifyAttempts, identifyWriteTimeoutMs,
                           identifyFirstReplyTimeoutMs, CompletionTest::Identify);
    }
    if (!reply.complete) {
        close();
        return result;
    }
    result.complete = true;
    result.version = parseVersionLine(reply.line);
    result.lineSetting = lineSetting - 1;
    m_version = result.version;
    return result;
}

void DeviceSession::close()
{
    if (m_port) {
        m_lowLatency.restore(*m_port);
        // Its owner may have closed it already; Qt's close() of a closed port would leave an error behind.
        if (m_port->isOpen())
            m_port->close();
    }
    m_lineSetting = -1;
}

bool DeviceSession::isOpen() const
{
    return m_port && m_port->isOpen();
}

QString DeviceSession::errorString() const
{
    return m_port ? m_port->errorString() : QString();
}

ExchangeResult DeviceSession::runCommand(const QByteArray &frame, int attempts, int writeTimeoutMs,
                                         int firstReplyTimeoutMs, CompletionTest test,
                                         const ExchangeHooks &hooks)
{
    QSerialPort &link = port();
    commandlink::discardInput(link);
    ExchangeResult result;
    for (int attempt = 0; attempt < attempts && !result.complete; ++attempt)
        result = commandlink::sendCommand(link, frame, writeTimeoutMs, firstReplyTimeoutMs, test, hooks);
    return result;
}

void DeviceSession::applyLineSetting(int index)
{
    commandlink::applyLineSetting(port(), index);
    m_lineSetting = index;
}
