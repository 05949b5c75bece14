#pragma once

#include "deviceresult.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <mutex>

// The --report file: one record per device, appended as each device ends, in the format its extension names
// (.csv RFC 4180 with one header row, .jsonl one object per line, .xml JUnit with one testsuite per run). An
// existing report is extended, never truncated. append() may be called from any thread.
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

    // Makes sure the file can be written (creating it when missing) before any device is touched; a German
    // reason when not.
    bool open(const QString &path, const QString &command, QString *error);
    // Appends one device's record; false with a German reason when the file cannot be written.
    bool append(const DeviceResult &result, QString *error);

    QString path() const { return m_path; }

private:
    QByteArray csvRecord(const DeviceResult &result, const QDateTime &time) const;
    QByteArray jsonRecord(const DeviceResult &result, const QDateTime &time) const;
    QByteArray junitSuite() const;
    bool appendBytes(const QByteArray &bytes, QString *error);
    bool rewriteSuite(QString *error);

    std::mutex m_mutex;
    QString m_path;
    QString m_command;
    QString m_host;
    Format m_format = Format::Csv;
    QDateTime m_started;
    // JUnit: this run's suite is rewritten from here with each device, so the file stays a whole document.
    qint64 m_suiteOffset = 0;
    bool m_newDocument = false;
    QList<DeviceResult> m_cases;
};
