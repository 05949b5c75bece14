#pragma once

#include "telegram/logrecord.h"
#include "telegram/obistelegram.h"

#include <QDate>
#include <QFile>
#include <QList>
#include <QString>

#include <mutex>

// The monitor's log file, shared by the devices' threads: CSV (RFC 4180, UTF-8, header once) or JSON Lines,
// by the file's extension. Each telegram goes out in one write, unbuffered, so that a killed process loses at
// most the telegram it was receiving. With `daily` the date goes into the name (monitor.csv ->
// monitor-2026-12-16.csv) and the first record of a new day starts a new file.
class TelegramLog
{
public:
    enum class Format
    {
        Csv,
        JsonLines
    };

    // The format a file name asks for: .csv or .jsonl; false for any other.
    static bool formatOf(const QString &path, Format *format);
    // The file the records of `day` go to.
    static QString pathFor(const QString &path, bool daily, const QDate &day);
    // ISO 8601 local time with milliseconds and the UTC offset, e.g. 2026-12-16T21:30:00.125+01:00.
    static QString stamp(const QDateTime &time);
    // A telegram's values as records, one per value, received at `time`.
    static QList<LogRecord> recordsOf(const ObisTelegram &telegram, const QDateTime &time,
                                      const QString &serial, const QString &port);
    // The record of an adapter that went at `went` and came back at `cameBack` on `port`.
    static LogRecord gapRecord(const QDateTime &went, const QDateTime &cameBack, const QString &serial,
                               const QString &port);
    // The header and the records as they stand in the file.
    static QByteArray header(Format format);
    static QByteArray encode(const LogRecord &record, Format format);

    TelegramLog(const QString &path, bool daily);

    // Opens the file for `now` and writes the header into an empty CSV file; false with a German reason when
    // it cannot be written.
    bool open(const QDateTime &now, QString *error);
    // Appends the records, switching files at a new day. Returns a German line the first time writing fails
    // (a full disk, a vanished folder), empty otherwise: the caller says it once and goes on without the file
    // until it can be written again.
    QString append(const QList<LogRecord> &records);
    QString currentPath() const;

private:
    bool openLocked(const QDate &day, QString *error);

    const QString m_path;
    const bool m_daily;
    Format m_format = Format::Csv;
    mutable std::mutex m_mutex;
    QFile m_file; // opened on a descriptor, so it does not know its name
    QString m_current;
    QDate m_day;
    bool m_failing = false;
};
