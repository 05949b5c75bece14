/*
 * Writes log records to a CSV or JSON Lines file, one line per record, and to a new file per local
 * day if asked. recordsOf() and gapRecord() make the records; append() encodes them and writes the
 * batch in one call, going through openLocked() when the day has changed or the file is closed. A
 * failed write closes the file, so the next append() tries to open it again. The mutex covers the
 * file, its day and path, and the flag that keeps a lasting failure from being reported each time.
 */
#include "telegram/telegramlog.h"

#include "isotime.h"
#include "telegram/csvline.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Only the last suffix counts, in either case: "a.CSV" is CSV, "a.csv.gz" is refused and leaves
// *format untouched.
bool TelegramLog::formatOf(const QString &path, Format *format)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("csv"))
        *format = Format::Csv;
    else if (suffix == QLatin1String("jsonl"))
        *format = Format::JsonLines;
    else
        return false;
    return true;
}

QString TelegramLog::pathFor(const QString &path, bool daily, const QDate &day)
{
    if (!daily)
        return path;
    // The day goes before the last dot, so "log.csv" becomes "log-", the ISO date and ".csv". This
    // relies on the suffix that formatOf() asks for.
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    return path.left(dot) + QLatin1Char('-') + day.toString(Qt::ISODate) + path.mid(dot);
}

QByteArray TelegramLog::header(Format format)
{
    if (format != Format::Csv)
        return QByteArray();
    return csvline::line({QStringLiteral("time"), QStringLiteral("serial"), QStringLiteral("port"),
                          QStringLiteral("identification"), QStringLiteral("code"), QStringLiteral("value"),
                          QStringLiteral("unit")});
}

QString TelegramLog::stamp(const QDateTime &time)
{
    return isotime::text(time, isotime::Precision::Milliseconds);
}

QList<LogRecord> TelegramLog::recordsOf(const ObisTelegram &telegram, const QDateTime &time,
                                        const QString &serial, const QString &port)
{
    QList<LogRecord> records;
    // The values of a telegram share one time, which keeps them together in one daily file.
    for (const ObisValue &value : telegram.values)
        records.append({time, serial, port, telegram.identification, value.code, value.value, value.unit});
    return records;
}

LogRecord TelegramLog::gapRecord(const QDateTime &went, const QDateTime &cameBack, const QString &serial,
                                 const QString &port)
{
    // Dated by the return, so a gap over midnight lands in the file of the day the adapter came
    // back.
    return {cameBack, serial, port, QString(), QStringLiteral("gap"), stamp(went), QString()};
}

QByteArray TelegramLog::encode(const LogRecord &record, Format format)
{
    const QString time = stamp(record.time);
    if (format == Format::Csv)
        return csvline::line({time, record.serial, record.port, record.identification, record.code,
                              record.value, record.unit});
    // Decides between a JSON number and a string: "0001234.5678" becomes 1234.5678 without its
    // leading zeros, while "12:30" stays text. CSV keeps the value as sent.
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?$"));
    QJsonObject object;
    object.insert(QStringLiteral("time"), time);
    object.insert(QStringLiteral("serial"), record.serial);
    object.insert(QStringLiteral("port"), record.port);
    object.insert(QStringLiteral("identification"), record.identification);
    object.insert(QStringLiteral("code"), record.code);
    if (decimal.match(record.value).hasMatch())
        object.insert(QStringLiteral("value"), record.value.toDouble());
    else
        object.insert(QStringLiteral("value"), record.value);
    object.insert(QStringLiteral("unit"), record.unit);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

TelegramLog::TelegramLog(const QString &path, bool daily) : m_path(path), m_daily(daily)
{
    formatOf(path, &m_format);
}

bool TelegramLog::open(const QDateTime &now, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return openLocked(now.date(), error);
}

// The caller must hold m_mutex. A std::mutex cannot be locked twice by one thread, so append()
// comes here and not to open().
bool TelegramLog::openLocked(const QDate &day, QString *error)
{
    m_file.close();
    m_day = day;
    m_current = pathFor(m_path, m_daily, day);
    // O_APPEND rather than QIODevice::Append, which seeks and complains on a device such as a pipe.
    // Unbuffered: every write goes to the system at once, and a full disk shows at that write.
    // Personal consumption data: a new file is for its owner and group (0640) whatever the umask; one that
    // is there keeps the mode it has.
    const QByteArray name = QFile::encodeName(m_current);
    // O_EXCL fails with EEXIST when the file is there, which tells a new file, whose mode is set,
    // from one whose mode is left alone.
    int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0)
        ::fchmod(fd, 0640);
    else if (errno == EEXIST)
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 ||
        !m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *error =
            QStringLiteral("Protokolldatei %1 lässt sich nicht schreiben: %2")
                .arg(m_current, fd < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : m_file.errorString());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const QByteArray head = header(m_format);
    // Only an empty file gets the header, so reopening one during the day does not repeat it.
    if (m_file.size() == 0 && !head.isEmpty() && m_file.write(head) != head.size()) {
        *error = QStringLiteral("Protokolldatei %1 lässt sich nicht schreiben: %2")
                     .arg(m_current, m_file.errorString());
        m_file.close();
        return false;
    }
    return true;
}

QString TelegramLog::append(const QList<LogRecord> &records)
{
    if (records.isEmpty())
        return QString();
    QByteArray bytes;
    for (const LogRecord &record : records)
        bytes += encode(record, m_format);
    std::lock_guard<std::mutex> lock(m_mutex);
    QString reason;
    bool written = true;
    // The first record's local day decides for the whole batch.
    const QDate day = records.first().time.toLocalTime().date();
    if ((m_daily && day != m_day) || !m_file.isOpen())
        written = openLocked(day, &reason);
    const qint64 before = written ? m_file.size() : 0;
    // Cleared so that an old code is not taken for this write's reason. If it is still 0 after a
    // short write, the text comes from m_file instead.
    errno = 0;
    const qint64 put = written ? m_file.write(bytes) : 0;
    if (written && put != bytes.size()) {
        const int code = errno;
        written = false;
        reason = QStringLiteral("Protokolldatei %1: %2")
                     .arg(m_current, put < 0 || code == 0 ? m_file.errorString()
                                                          : QString::fromLocal8Bit(std::strerror(code)));
        // A disk that filled in the middle of a telegram leaves no half record behind.
        if (put > 0)
            m_file.resize(before);
        // Reopened at the next record: a file that was moved away or a disk that has room again.
        m_file.close();
    }
    if (written) {
        m_failing = false;
        return QString();
    }
    // Of three failures in a row only the first returns a reason; a write that works clears the
    // flag, and the next failure is told again.
    if (m_failing)
        return QString();
    m_failing = true;
    return reason + QStringLiteral(" (die Überwachung läuft ohne Datei weiter)");
}

QString TelegramLog::currentPath() const
{
    // append() may be changing the path on another thread when the day turns.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}
