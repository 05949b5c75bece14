/*
 * Reads a device's settings row by row over the session's port and looks values up in the finished
 * result. Rows that isRowRead() rejects for the variant are skipped; each of the others goes
 * through runCommand(), is appended to the result and reported to the caller's hook. The first row
 * without a complete reply ends the run, and the values read so far are kept.
 */
#include "link/devicesession.h"

#include "link/commandlink.h"
#include "logcategories.h"

#include <QThread>

namespace {

constexpr int readWriteTimeoutMs = 2000;
constexpr int readFirstReplyTimeoutMs = 3000;
constexpr int attemptsPerRow = 3;
constexpr unsigned long pauseAfterRowMs = 1000;

} // namespace

// Tells a row that was read with an empty text from one that was not read, which value() cannot.
bool ReadoutResult::has(const QString &name) const
{
    for (const ReadValue &read : values) {
        if (read.name == name)
            return true;
    }
    return false;
}

QString ReadoutResult::value(const QString &name) const
{
    for (const ReadValue &read : values) {
        if (read.name == name)
            return read.text;
    }
    return QString();
}

// Before any successful identify() m_version holds its default, so the Basic variant's rows are
// read.
ReadoutResult DeviceSession::readSettings(const ReadoutHooks &hooks)
{
    return readSettings(m_version.variant, hooks);
}

ReadoutResult DeviceSession::readSettings(DeviceVariant variant, const ReadoutHooks &hooks)
{
    ReadoutResult readout;

    for (int index = 0; index < readRowCount; ++index) {
        if (!isRowRead(index, variant))
            continue;
        const ReadRow &row = readRows[index];

        ExchangeHooks exchangeHooks;
        // An empty std::function must not be wrapped: the wrapper would count as set and throw
        // when called. The captured references hold because runCommand() returns before row goes
        // out of scope.
        if (hooks.afterWrite)
            exchangeHooks.afterWrite = [&hooks, &row] { hooks.afterWrite(row); };
        exchangeHooks.dataAvailable = [] { qCDebug(lcSession, "DATA AVAILABLE!"); };
        exchangeHooks.received = [] { qCDebug(lcSession, "RECEIVED!"); };

        // A late copy of the row before must not become this row's value.
        const ExchangeResult result =
            runCommand(QByteArray(row.frame), attemptsPerRow, readWriteTimeoutMs, readFirstReplyTimeoutMs,
                       CompletionTest::Value, exchangeHooks);
        if (!result.complete) {
            readout.failedRow = index;
            return readout;
        }

        readout.values.append(ReadValue{index, QString::fromLatin1(row.name), result.line});
        if (hooks.rowRead)
            hooks.rowRead(readout.values.last());
        // Also runs after the last row; a failed row returns before it.
        QThread::msleep(pauseAfterRowMs);
    }
    readout.complete = true;
    return readout;
}
