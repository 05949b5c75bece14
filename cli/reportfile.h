#pragma once

#include "deviceresult.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

// The --report file: one record per device, appended as each device ends, in the format its extension names
// (.csv RFC 4180 with one header row, .jsonl one object per line, .xml JUnit with one testsuite per run). An
// existing report is extended, never truncated; a new one is created readable by its owner alone.
//
// Several runs may write one report at once (stations on one share): every write holds an advisory lock
// (flock) on the report file itself. CSV and JSON Lines append under it; a JUnit file is read, rebuilt as a
// whole document and put in place through a temporary file and a rename, all under the lock, so a reader
// never sees half a document and no run loses another's suite. A writer that waited for the lock on a file
// another run has just replaced opens the new one and waits again. append() may be called from any thread.
class ReportFile
{
public:
    enum class Format
    {
        Csv,
        JsonLines,
        JUnit
    };

    // The record's field names, in the CSV header's order.
    static const QStringList &fieldNames();
    // `text` with every character XML 1.0 cannot carry (control characters, lone surrogates, U+FFFE/U+FFFF)
    // replaced by U+FFFD.
    static QString xmlText(const QString &text);

    // Before anything is done: whether the report can be written where `path` says (a folder there, no folder
    // in the way, a JUnit file that can be extended); a German reason when not. Creates nothing.
    bool check(const QString &path, const QString &command, QString *error);
    // Right before the first device is touched: creates the file (a JUnit file gets this run's suite, so it
    // is a whole document even if no device comes). False with a German reason when it cannot be written.
    bool open(QString *error);
    // Writes one device's record; false with a German reason when the file cannot be written.
    bool append(const DeviceResult &result, QString *error);

    QString path() const { return m_path; }
    // Whether any write failed: the run has not got the report it asked for.
    bool failed() const { return m_failed; }

private:
    QByteArray csvRecord(const DeviceResult &result, const QDateTime &time) const;
    QByteArray jsonRecord(const DeviceResult &result, const QDateTime &time) const;
    QByteArray junitSuite() const;
    bool appendRecord(const QByteArray &record, QString *reason);
    bool rewriteDocument(QString *reason);
    bool documentWith(const QByteArray &content, QByteArray *document, int *index, QString *reason);

    std::mutex m_mutex;
    std::atomic<bool> m_failed{false};
    QString m_path;
    QString m_command;
    QString m_host;
    int m_suiteIndex = -1; // JUnit: this run's suite is the file's n-th; -1 before it is there
    Format m_format = Format::Csv;
    QDateTime m_started;
    QList<DeviceResult> m_cases;
};
