#include "reportfile.h"

#include "telegram/csvline.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QXmlStreamWriter>

namespace {

const QByteArray junitEnd = "</testsuites>\n";

// ISO 8601 with the UTC offset written out ("Z" when it is zero).
QString isoTime(const QDateTime &time)
{
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

QString resultWord(const DeviceResult &result)
{
    return result.ok ? QStringLiteral("ok") : QStringLiteral("failed");
}

QString testcaseName(const DeviceResult &result)
{
    return result.serial.isEmpty() ? result.port : QStringLiteral("%1 (%2)").arg(result.serial, result.port);
}

} // namespace

const QStringList &ReportFile::fieldNames()
{
    static const QStringList names{
        "time",           "host",   "command", "port",        "serial",  "variant", "firmware_before",
        "firmware_after", "result", "error",   "duration_ms", "changes", "backup"};
    return names;
}

bool ReportFile::open(const QString &path, const QString &command, QString *error)
{
    m_path = path;
    m_command = command;
    m_host = QSysInfo::machineHostName();
    m_started = QDateTime::currentDateTime();
    if (path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        m_format = Format::Csv;
    else if (path.endsWith(QLatin1String(".jsonl"), Qt::CaseInsensitive))
        m_format = Format::JsonLines;
    else
        m_format = Format::JUnit;

    QFile file(path);
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadWrite | QIODevice::Append)) {
        *error = QStringLiteral("Bericht %1 kann nicht geschrieben werden (%2).")
                     .arg(path, QFileInfo(path).isDir() ? QStringLiteral("ein Ordner") : file.errorString());
        return false;
    }
    const qint64 size = file.size();
    if (m_format == Format::Csv && size == 0) {
        if (file.write(csvline::line(fieldNames())) < 0 || !file.flush()) {
            *error = QStringLiteral("Bericht %1 kann nicht geschrieben werden (%2).")
                         .arg(path, file.errorString());
            return false;
        }
    }
    if (m_format == Format::JUnit) {
        m_newDocument = size == 0;
        if (!m_newDocument) {
            if (!file.seek(0)) {
                *error = QStringLiteral("Bericht %1 kann nicht gelesen werden.").arg(path);
                return false;
            }
            const QByteArray content = file.readAll();
            const int end = content.lastIndexOf(junitEnd.trimmed());
            if (end < 0 || !content.mid(end + junitEnd.trimmed().size()).trimmed().isEmpty()) {
                *error = QStringLiteral("Bericht %1 ist kein JUnit-Bericht, der sich fortsetzen lässt "
                                        "(</testsuites> fehlt am Ende).")
                             .arg(path);
                return false;
            }
            m_suiteOffset = end;
        }
        // The run's suite is there from the start, so the file is a whole document even if no device comes.
        file.close();
        return rewriteSuite(error);
    }
    return true;
}

bool ReportFile::append(const DeviceResult &result, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QDateTime now = QDateTime::currentDateTime();
    switch (m_format) {
    case Format::Csv:
        return appendBytes(csvRecord(result, now), error);
    case Format::JsonLines:
        return appendBytes(jsonRecord(result, now), error);
    case Format::JUnit:
        m_cases.append(result);
        return rewriteSuite(error);
    }
    return false;
}

QByteArray ReportFile::csvRecord(const DeviceResult &result, const QDateTime &time) const
{
    const QStringList fields{isoTime(time),
                             m_host,
                             m_command,
                             result.port,
                             result.serial,
                             result.variant,
                             result.firmwareBefore,
                             result.firmwareAfter,
                             resultWord(result),
                             result.error,
                             QString::number(result.durationMs),
                             result.changes.join(QStringLiteral("; ")),
                             result.backup};
    return csvline::line(fields);
}

QByteArray ReportFile::jsonRecord(const DeviceResult &result, const QDateTime &time) const
{
    QJsonObject object;
    object.insert(QStringLiteral("time"), isoTime(time));
    object.insert(QStringLiteral("host"), m_host);
    object.insert(QStringLiteral("command"), m_command);
    object.insert(QStringLiteral("port"), result.port);
    object.insert(QStringLiteral("serial"), result.serial);
    object.insert(QStringLiteral("variant"), result.variant);
    object.insert(QStringLiteral("firmware_before"), result.firmwareBefore);
    object.insert(QStringLiteral("firmware_after"), result.firmwareAfter);
    object.insert(QStringLiteral("result"), resultWord(result));
    object.insert(QStringLiteral("error"), result.error);
    object.insert(QStringLiteral("duration_ms"), result.durationMs);
    object.insert(QStringLiteral("changes"), QJsonArray::fromStringList(result.changes));
    object.insert(QStringLiteral("backup"), result.backup);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray ReportFile::junitSuite() const
{
    int failures = 0;
    qint64 totalMs = 0;
    for (const DeviceResult &result : m_cases) {
        failures += result.ok ? 0 : 1;
        totalMs += result.durationMs;
    }
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.writeStartElement(QStringLiteral("testsuite"));
    xml.writeAttribute(QStringLiteral("name"), QStringLiteral("veltrana-cli %1").arg(m_command));
    xml.writeAttribute(QStringLiteral("hostname"), m_host);
    xml.writeAttribute(QStringLiteral("timestamp"), isoTime(m_started));
    xml.writeAttribute(QStringLiteral("tests"), QString::number(m_cases.size()));
    xml.writeAttribute(QStringLiteral("failures"), QString::number(failures));
    xml.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
    xml.writeAttribute(QStringLiteral("time"), QString::number(totalMs / 1000.0, 'f', 3));
    for (const DeviceResult &result : m_cases) {
        xml.writeStartElement(QStringLiteral("testcase"));
        xml.writeAttribute(QStringLiteral("name"), testcaseName(result));
        xml.writeAttribute(QStringLiteral("classname"), QStringLiteral("veltrana-cli.%1").arg(m_command));
        xml.writeAttribute(QStringLiteral("time"), QString::number(result.durationMs / 1000.0, 'f', 3));
        if (!result.ok) {
            xml.writeStartElement(QStringLiteral("failure"));
            xml.writeAttribute(QStringLiteral("message"), result.error);
            xml.writeCharacters(result.error);
            xml.writeEndElement();
        }
        QStringList lines;
        if (!result.variant.isEmpty())
            lines << QStringLiteral("variant: %1").arg(result.variant);
        if (!result.firmwareBefore.isEmpty())
            lines << QStringLiteral("firmware_before: %1").arg(result.firmwareBefore);
        if (!result.firmwareAfter.isEmpty())
            lines << QStringLiteral("firmware_after: %1").arg(result.firmwareAfter);
        lines << result.changes;
        if (!result.backup.isEmpty())
            lines << QStringLiteral("backup: %1").arg(result.backup);
        if (!lines.isEmpty())
            xml.writeTextElement(QStringLiteral("system-out"), lines.join(QLatin1Char('\n')));
        xml.writeEndElement();
    }
    xml.writeEndElement();
    return bytes.trimmed() + '\n';
}

bool ReportFile::appendBytes(const QByteArray &bytes, QString *error)
{
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(bytes) != bytes.size() ||
        !file.flush()) {
        *error =
            QStringLiteral("Bericht %1 kann nicht geschrieben werden (%2).").arg(m_path, file.errorString());
        return false;
    }
    return true;
}

bool ReportFile::rewriteSuite(QString *error)
{
    QByteArray bytes;
    if (m_newDocument)
        bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    bytes += junitSuite() + junitEnd;
    QFile file(m_path);
    // Only this run's part is rewritten; what earlier runs wrote stays as it is.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(m_suiteOffset) || file.write(bytes) != bytes.size() ||
        !file.flush() || !file.resize(m_suiteOffset + bytes.size())) {
        *error =
            QStringLiteral("Bericht %1 kann nicht geschrieben werden (%2).").arg(m_path, file.errorString());
        return false;
    }
    return true;
}
