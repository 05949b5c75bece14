#include "link/commandlink.h"

#include "logcategories.h"

#include <QSerialPort>

namespace commandlink {

namespace {

const QByteArray ackToken = QByteArrayLiteral("ACK\r\n");
const QByteArray identifyToken = QByteArrayLiteral("ACK\r\n1.");
const QByteArray refusalToken = QByteArrayLiteral("VALUE_NOT_VALID");
const QByteArray lineEnd = QByteArrayLiteral("\r\n");

constexpr int pollCount = 51;
constexpr int pollIntervalMs = 50;

// Value and version lines are UTF-8 and end early at a zero byte.
QString lineText(const QByteArray &buffer, int begin, int end)
{
    QByteArray line = buffer.mid(begin, end - begin);
    const int zero = line.indexOf('\0');
    if (zero >= 0)
        line.truncate(zero);
    return QString::fromUtf8(line);
}

// The bytes of a frame or reply as one readable line for the trace: printable ASCII as it is, line ends and
// every other byte escaped C-style, in quotes.
QByteArray printable(const QByteArray &bytes)
{
    QByteArray text("\"");
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\t')
            text += "\\t";
        else if (c == '\\' || c == '"')
            text.append('\\').append(c);
        else if (byte < 0x20 || byte >= 0x7f)
            text += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            text += c;
    }
    return text + '"';
}

ExchangeResult lineReply(const QByteArray &buffer, const QByteArray &startToken, int searchFrom)
{
    ExchangeResult result;
    const int start = findToken(buffer, startToken, 0);
    if (start < 0)
        return result;
    const int end = findToken(buffer, lineEnd, start + searchFrom);
    if (end < 0)
        return result;
    result.complete = true;
    result.line = lineText(buffer, start + ackToken.size(), end);
    return result;
}

} // namespace

void applyLineSetting(QSerialPort &port, int index)
{
    struct LineSetting
    {
        qint32 baud;
        QSerialPort::DataBits dataBits;
        QSerialPort::Parity parity;
    };
    static const LineSetting settings[] = {
        {300, QSerialPort::Data7, QSerialPort::EvenParity},
        {QSerialPort::Baud9600, QSerialPort::Data7, QSerialPort::EvenParity},
        {QSerialPort::Baud9600, QSerialPort::Data8, QSerialPort::NoParity}};
    if (index < 0 || index > 2)
        return;
    const LineSetting &setting = settings[index];
    // On real hardware these succeed; on a pty the data bits and parity calls report failure, so the results
    // are deliberately not used.
    port.setBaudRate(setting.baud, QSerialPort::AllDirections);
    port.setDataBits(setting.dataBits);
    port.setStopBits(QSerialPort::OneStop);
    port.setParity(setting.parity);
}

int findToken(const QByteArray &buffer, const QByteArray &token, int start)
{
    if (start >= buffer.size())
        return -1;
    // QByteArray counts a negative start from the end; here every index lies at or after it.
    return buffer.indexOf(token, qMax(start, 0));
}

ExchangeResult testReply(CompletionTest test, const QByteArray &buffer)
{
    switch (test) {
    case CompletionTest::Identify:
        return lineReply(buffer, identifyToken, identifyToken.size());
    case CompletionTest::Value:
        return lineReply(buffer, ackToken, ackToken.size());
    case CompletionTest::Write: {
        ExchangeResult result;
        if (findToken(buffer, refusalToken, 0) >= 0)
            result.outcome = WriteOutcome::Refused;
        else if (findToken(buffer, ackToken, 0) >= 0)
            result.outcome = WriteOutcome::Accepted;
        result.complete = result.outcome != WriteOutcome::None;
        return result;
    }
    }
    return {};
}

void discardInput(QSerialPort &port)
{
    if (port.isOpen())
        port.clear(QSerialPort::Input);
}

ExchangeResult sendCommand(QSerialPort &port, const QByteArray &frame, int writeTimeoutMs,
                           int firstReplyTimeoutMs, CompletionTest test, const ExchangeHooks &hooks)
{
    // A closed port (a disconnect clicked in an event pass) fails like a silent device, but without waiting:
    // Qt's waits on a closed port would otherwise sit out their time-outs.
    if (!port.isOpen())
        return {};

    port.write(frame);
    qCDebug(lcLink, "%s: sent %s", qPrintable(port.portName()), printable(frame).constData());
    if (hooks.afterWrite) {
        hooks.afterWrite();
        if (!port.isOpen())
            return {};
    }

    // An event pass in the hook may already have sent the frame and taken in the reply; Qt's waits would then
    // sit out their whole time-outs, so they run only while there is something to wait for.
    if (port.bytesToWrite() > 0)
        port.waitForBytesWritten(writeTimeoutMs);
    if (port.bytesAvailable() <= 0)
        port.waitForReadyRead(firstReplyTimeoutMs);

    QByteArray reply;
    if (port.bytesAvailable() <= 0) {
        qCDebug(lcLink, "%s: no reply in %d ms", qPrintable(port.portName()), firstReplyTimeoutMs);
        return {};
    }
    if (hooks.dataAvailable)
        hooks.dataAvailable();

    for (int poll = 0; poll < pollCount; ++poll) {
        // Bytes already waiting in the port are taken at once; the wait is only for new ones.
        if (port.bytesAvailable() <= 0)
            port.waitForReadyRead(pollIntervalMs);
        if (port.bytesAvailable() > 0)
            reply.append(port.readAll());
        const ExchangeResult result = testReply(test, reply);
        if (result.complete) {
            qCDebug(lcLink, "%s: reply %s", qPrintable(port.portName()), printable(reply).constData());
            if (hooks.received)
                hooks.received();
            return result;
        }
    }
    qCDebug(lcLink, "%s: incomplete reply %s", qPrintable(port.portName()), printable(reply).constData());
    return {};
}

} // namespace commandlink
