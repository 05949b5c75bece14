#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QSerialPort;

// The three ways an exchange decides that the device's reply is complete.
enum class CompletionTest
{
    Identify, // "ACK\r\n1." ... "\r\n": a version line
    Value,    // "ACK\r\n" ... "\r\n": a value line, possibly empty
    Write     // "VALUE_NOT_VALID" (wins) or "ACK\r\n"
};

enum class WriteOutcome
{
    None,
    Accepted,
    Refused
};

// Outcome of one attempt: complete or failed, and what the completion test found.
struct ExchangeResult
{
    bool complete = false;
    QString line;                              // version or value line
    WriteOutcome outcome = WriteOutcome::None; // write test only
};

// Points inside one attempt where a caller may hook in (the readout paints its status text there).
struct ExchangeHooks
{
    std::function<void()> afterWrite;    // right after the frame was handed to the port
    std::function<void()> dataAvailable; // reply bytes are there, before the first poll
    std::function<void()> received;      // the completion test was met
};

namespace commandlink {

// Line setting 0 = 300 7E1, 1 = 9600 7E1, 2 = 9600 8N1; the device's meter protocol uses the same numbers.
void applyLineSetting(QSerialPort &port, int index);

// Index of the first occurrence of token at or after start (a negative start searches from 0), -1 when there
// is none or start is not below the buffer's size.
int findToken(const QByteArray &buffer, const QByteArray &token, int start);

// Applies one completion test to a whole reply buffer.
ExchangeResult testReply(CompletionTest test, const QByteArray &buffer);

// Drops whatever waits in the port's input, in Qt's buffer and in the driver's: a late or doubled answer to
// an earlier command, a telegram or line noise must not become the answer to the next one. Callers discard
// before the first attempt of every command only, so a late answer to an earlier attempt of the same command
// still counts.
void discardInput(QSerialPort &port);

// One attempt of one exchange; retrying is the caller's business.
ExchangeResult sendCommand(QSerialPort &port, const QByteArray &frame, int writeTimeoutMs,
                           int firstReplyTimeoutMs, CompletionTest test, const ExchangeHooks &hooks = {});

} // namespace commandlink
