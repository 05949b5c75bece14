/*
 * Keeps a growing report of device results as CSV, JSON Lines or JUnit XML, which several runs may
 * share. check() comes first: it picks the format and stores the path, command and host that
 * open() and append() use. CSV and JSON Lines go through appendRecord(), which adds bytes at the
 * end of the file; JUnit goes through rewriteDocument(), which builds the whole document anew with
 * this run's suite in it and renames it into place. Both hold a file lock against other runs,
 * while m_mutex guards the collected cases and the suite index between threads.
 */
#include "reportfile.h"

#include "clioutput.h"
#include "isotime.h"
#include "telegram/csvline.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QXmlStreamWriter>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray junitStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
const QByteArray junitEnd = "</testsuites>";
// The final bracket matters: without it a search for this tag would also stop at the closing tag
// of the whole document.
const QByteArray suiteEnd = "</testsuite>";
const QString notContinuable =
    QStringLiteral("kein JUnit-Bericht, der sich fortsetzen lässt (</testsuites> fehlt am Ende)");

QString resultWord(const DeviceResult &result)
{
    return result.ok ? QStringLiteral("ok") : QStringLiteral("failed");
}

QString testcaseName(const DeviceResult &result)
{
    return result.serial.isEmpty() ? result.port : QStringLiteral("%1 (%2)").arg(result.serial, result.port);
}

// Where a report's closing </testsuites> stands; -1 when it does not end the document.
int closingTag(const QByteArray &content)
{
    // The last occurrence counts, and only white space may follow it. A document that was cut off,
    // or that has more text after the tag, gives -1, and the callers refuse to continue it.
    const int end = content.lastIndexOf(junitEnd);
    if (end < 0 || !content.mid(end + junitEnd.size()).trimmed().isEmpty())
        return -1;
    return end;
}

// Where each testsuite element starts, in document order.
QList<int> suiteStarts(const QByteArray &content)
{
    static const QByteArray open = "<testsuite";
    QList<int> starts;
    for (int at = content.indexOf(open); at >= 0; at = content.indexOf(open, at + open.size())) {
        const char next = at + open.size() < content.size() ? content.at(at + open.size()) : '\0';
        // The root element <testsuites> begins with the same ten characters, so the character
        // after them decides: an "s" is skipped, while a space, a bracket, a slash or a line break
        // marks a real suite. At the end of the content '\0' stands in and matches nothing.
        if (next == ' ' || next == '>' || next == '/' || next == '\n' || next == '\t' || next == '\r')
            starts << at;
    }
    return starts;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// A JUnit report is replaced by a rename, which must land on the file a link names, not on the link.
QString linkTarget(const QString &path)
{
    QString current = path;
    // A link whose target does not exist yet is followed too, so a new report is created where the
    // link points. The bound ends a circle of links.
    for (int step = 0; step < 40 && QFileInfo(current).isSymLink(); ++step)
        current = QFileInfo(current).symLinkTarget();
    return current;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        // write() may take only part of the bytes, so the loop goes on from what was accepted. On
        // failure the file can hold a partial write, which the callers have to clean up.
        const ssize_t put = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write of zero bytes sets no errno, yet the callers build their message from it, so
            // a full disk is reported.
            if (put == 0)
                errno = ENOSPC;
            return false;
        }
        done += put;
    }
    return true;
}

bool readAll(int fd, QByteArray *bytes)
{
    char buffer[65536];
    off_t at = 0;
    while (true) {
        // Reading at an explicit offset starts at the beginning of the file whatever the
        // descriptor's own position is.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes->append(buffer, int(got));
        at += got;
    }
}

// Opens the report and takes its lock. A missing file is created 0600 whatever the umask (device records are
// personal data); *created says so. A writer that replaced the file while this one waited for the lock has
// made the old file history: the new one is opened and locked instead. -1 with errno set on failure.
int openLocked(const QByteArray &path, int access, bool *created, struct stat *status)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *created = false;
        // O_EXCL makes the kernel say whether this very call created the file. It also fails with
        // EEXIST when the name is a link, even one that leads nowhere, which is why the second
        // open goes without it.
        int fd = ::open(path.constData(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *created = true;
            // The umask can take bits away from the mode given to open(), so it is set again
            // explicitly.
            if (::fchmod(fd, 0600) != 0) {
                // close() may change errno, so the code is kept and put back for the caller; the
                // failure paths below do the same.
                const int code = errno;
                ::close(fd);
                errno = code;
                return -1;
            }
        } else if (errno == EEXIST) {
            // There already, or a link to it.
            fd = ::open(path.constData(), access | O_CREAT | O_CLOEXEC, 0600);
        }
        if (fd < 0)
            return -1;
        int locked = -1;
        do
            locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        // The status is read only once the lock is held. appendRecord() relies on that: its size
        // tells whether the header is due and where to cut back after a failed write.
        if (locked != 0 || ::fstat(fd, status) != 0) {
            const int code = errno;
            ::close(fd);
            errno = code;
            return -1;
        }
        struct stat named;
        if (::stat(path.constData(), &named) == 0) {
            // Device and inode together identify a file. If the name now leads to another inode, a
            // rename happened during the wait, and writing to the old descriptor would put the
            // record into a file no longer reachable by this name.
            if (named.st_dev == status->st_dev && named.st_ino == status->st_ino)
                return fd;
            ::close(fd); // replaced while this one waited: the name holds the newer file
            continue;
        }
        const int code = errno;
        ::close(fd);
        if (code != ENOENT) { // (removed while this one waited: made anew)
            errno = code;
            return -1;
        }
    }
    // Reached only when the file was replaced or removed in each of the attempts; the caller then
    // gets an ordinary error instead of waiting without end.
    errno = EAGAIN;
    return -1;
}

} // namespace

const QStringList &ReportFile::fieldNames()
{
    // The order is that of the values in csvRecord(); change both together. A file that already
    // has content keeps its old header, so a new order would also mix columns in existing reports.
    static const QStringList names{
        "time",           "host",   "command", "port",        "serial",  "variant", "firmware_before",
        "firmware_after", "result", "error",   "duration_ms", "changes", "backup"};
    return names;
}

QString ReportFile::xmlText(const QString &text)
{
    QString safe;
    safe.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A character beyond U+FFFF takes two QChars, which are copied as a pair. A lone half
        // falls through to the test below, where its code between 0xD800 and 0xDFFF is outside the
        // allowed ranges and becomes U+FFFD.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            safe += c;
            safe += text.at(++i);
            continue;
        }
        const ushort code = c.unicode();
        // These are the characters XML 1.0 permits in this range. An escape character, 0x1B, is
        // replaced, while tab, line feed and carriage return pass.
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD);
        safe += allowed ? c : QChar(QChar::ReplacementCharacter);
    }
    return safe;
}

bool ReportFile::check(const QString &path, const QString &command, QString *error)
{
    m_path = path;
    m_command = command;
    m_host = QSysInfo::machineHostName();
    if (path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        m_format = Format::Csv;
    else if (path.endsWith(QLatin1String(".jsonl"), Qt::CaseInsensitive))
        m_format = Format::JsonLines;
    else
        m_format = Format::JUnit;

    // For JUnit the folder of the link's target is what counts, since the new file is created and
    // renamed there.
    const QFileInfo file(m_format == Format::JUnit ? linkTarget(path) : path);
    const QFileInfo folder(file.absolutePath());
    QString why;
    if (file.isDir())
        why = QStringLiteral("ein Ordner");
    else if (!folder.isDir())
        why = QStringLiteral("der Ordner %1 fehlt").arg(folder.filePath());
    else if (file.exists() && !file.isWritable())
        why = QStringLiteral("keine Schreibrechte");
    else if (m_format == Format::JUnit && file.exists() && !file.isFile())
        why = QStringLiteral("keine gewöhnliche Datei");
    // A JUnit report is replaced through a new file beside it.
    else if ((m_format == Format::JUnit || !file.exists()) && !folder.isWritable())
        why = QStringLiteral("keine Schreibrechte im Ordner %1").arg(folder.filePath());
    if (!why.isEmpty()) {
        *error = QStringLiteral("Bericht %1 kann nicht geschrieben werden (%2).").arg(path, why);
        return false;
    }
    if (m_format == Format::JUnit && file.exists()) {
        QFile existing(file.filePath());
        if (!existing.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Bericht %1 kann nicht gelesen werden (%2).")
                         .arg(path, existing.errorString());
            return false;
        }
        const QByteArray content = existing.readAll();
        // An empty file is accepted, because documentWith() starts a new document in it. The
        // content may still change before the first write, so documentWith() tests the closing tag
        // again.
        if (!content.trimmed().isEmpty() && closingTag(content) < 0) {
            *error = QStringLiteral("Bericht %1 ist %2.").arg(path, notContinuable);
            return false;
        }
    }
    return true;
}

bool ReportFile::open(QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The start time becomes the suite's timestamp and thereby part of what documentWith()
    // recognises the suite by. It must stay the same for the rest of the run.
    m_started = QDateTime::currentDateTime();
    QString reason;
    // CSV: the header goes into an empty file; JSON Lines: the file is there. JUnit: the run's empty suite.
    const bool written =
        m_format == Format::JUnit ? rewriteDocument(&reason) : appendRecord(QByteArray(), &reason);
    if (!written) {
        m_failed = true;
        *error = QStringLiteral("Bericht %1 kann nicht geschrieben werden (%2).").arg(m_path, reason);
    }
    return written;
}

bool ReportFile::append(const DeviceResult &result, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QDateTime now = QDateTime::currentDateTime();
    QString reason;
    bool written = false;
    switch (m_format) {
    case Format::Csv:
        written = appendRecord(csvRecord(result, now), &reason);
        break;
    case Format::JsonLines:
        written = appendRecord(jsonRecord(result, now), &reason);
        break;
    case Format::JUnit:
        // The case is kept even when the rewrite fails, so the next successful one brings it into
        // the report along with its own.
        m_cases.append(result);
        written = rewriteDocument(&reason);
        break;
    }
    if (!written) {
        m_failed = true;
        *error = QStringLiteral("Bericht %1: der Eintrag für %2 fehlt (%3).")
                     .arg(m_path, clioutput::deviceName(result.port, result.serial), reason);
    }
    return written;
}

QByteArray ReportFile::csvRecord(const DeviceResult &result, const QDateTime &time) const
{
    const QStringList fields{isotime::text(time),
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
    object.insert(QStringLiteral("time"), isotime::text(time));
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
    // Compact JSON has no line breaks of its own, and those inside strings are escaped, so each
    // record takes exactly one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray ReportFile::junitSuite() const
{
    int failures = 0;
    qint64 totalMs = 0;
    // The totals are needed first, because the stream writer takes attributes only before the
    // element's first child. The time is the sum over the devices, not the time that passed: two
    // devices of 1500 ms each give "3.000".
    for (const DeviceResult &result : m_cases) {
        failures += result.ok ? 0 : 1;
        totalMs += result.durationMs;
    }
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    // Device bytes may hold control characters; no text reaches the document unfiltered.
    const auto attribute = [&xml](const QString &name, const QString &value) {
        xml.writeAttribute(name, xmlText(value));
    };
    xml.writeStartElement(QStringLiteral("testsuite"));
    // Name, hostname and timestamp must come before "tests": documentWith() takes everything ahead
    // of that attribute as the suite's identity, and the counts after it change with each case.
    attribute(QStringLiteral("name"), QStringLiteral("veltrana-cli %1").arg(m_command));
    attribute(QStringLiteral("hostname"), m_host);
    attribute(QStringLiteral("timestamp"), isotime::text(m_started));
    attribute(QStringLiteral("tests"), QString::number(m_cases.size()));
    attribute(QStringLiteral("failures"), QString::number(failures));
    attribute(QStringLiteral("errors"), QStringLiteral("0"));
    attribute(QStringLiteral("time"), QString::number(totalMs / 1000.0, 'f', 3));
    for (const DeviceResult &result : m_cases) {
        xml.writeStartElement(QStringLiteral("testcase"));
        attribute(QStringLiteral("name"), testcaseName(result));
        attribute(QStringLiteral("classname"), QStringLiteral("veltrana-cli.%1").arg(m_command));
        attribute(QStringLiteral("time"), QString::number(result.durationMs / 1000.0, 'f', 3));
        if (!result.ok) {
            xml.writeStartElement(QStringLiteral("failure"));
            attribute(QStringLiteral("message"), result.error);
            xml.writeCharacters(xmlText(result.error));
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
            xml.writeTextElement(QStringLiteral("system-out"), xmlText(lines.join(QLatin1Char('\n'))));
        xml.writeEndElement();
    }
    xml.writeEndElement();
    // Trimming makes the bytes start right at the opening tag, which documentWith() needs when it
    // compares them with the place in the file. The one line feed at the end is the one it removes
    // again on replacing.
    return bytes.trimmed() + '\n';
}

bool ReportFile::appendRecord(const QByteArray &record, QString *reason)
{
    bool created = false;
    struct stat status;
    const int fd = openLocked(QFile::encodeName(m_path), O_WRONLY | O_APPEND, &created, &status);
    if (fd < 0) {
        *reason = systemError(errno);
        return false;
    }
    QByteArray bytes = record;
    // The header once, by whichever run finds the file empty while it holds the lock.
    if (m_format == Format::Csv && status.st_size == 0)
        bytes.prepend(csvline::line(fieldNames()));
    // (a device such as /dev/stdout takes no fsync and cannot be cut back)
    const bool regular = S_ISREG(status.st_mode);
    // fsync() brings out write errors that write() itself did not report. On failure the file is
    // cut back to the size found under the lock, which removes a header written in the same call
    // too, so the next writer finds the file empty again and adds it.
    bool written = writeAll(fd, bytes) && (!regular || ::fsync(fd) == 0);
    // Saved at once, since the calls that follow may overwrite errno. The value is used only when
    // something failed.
    int code = errno;
    // A disk that filled in the middle of a record leaves no half record behind.
    if (!written && regular && ::ftruncate(fd, status.st_size) != 0)
        code = errno;
    // close() can still report a failed write. An earlier error takes precedence over it.
    if (::close(fd) != 0 && written) {
        written = false;
        code = errno;
    }
    if (!written)
        *reason = systemError(code);
    return written;
}

bool ReportFile::rewriteDocument(QString *reason)
{
    const QString target = linkTarget(m_path);
    const QByteArray name = QFile::encodeName(target);
    bool created = false;
    struct stat status;
    // Read and write access: a report its owner made read-only is not replaced behind their back.
    const int fd = openLocked(name, O_RDWR, &created, &status);
    if (fd < 0) {
        *reason = systemError(errno);
        return false;
    }
    QByteArray content;
    QByteArray document;
    int index = -1;
    if (!S_ISREG(status.st_mode)) {
        *reason = QStringLiteral("keine gewöhnliche Datei");
    } else if (!readAll(fd, &content)) {
        *reason = systemError(errno);
    } else if (!documentWith(content, &document, &index, reason)) {
        // *reason says why
    } else {
        const QFileInfo info(target);
        // The temporary file lies in the report's own folder because rename() cannot cross file
        // systems. Readers thus see either the old document or the new one, never a half-written
        // one.
        QByteArray temporary = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") +
                                                 info.fileName() + QStringLiteral(".XXXXXX"));
        // mkostemp creates it 0600; an existing report keeps the mode and owner its owner gave it.
        const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
        // Each step runs only if the one before succeeded, so after a failure errno still belongs
        // to the step that failed.
        bool written = out >= 0 && ::fchmod(out, created ? 0600 : status.st_mode & 07777) == 0;
        if (written && !created && ::fchown(out, status.st_uid, status.st_gid) != 0) {
            // Only root may give a file away; anyone else's report stays theirs anyway.
        }
        // The content must be on disk before the rename; otherwise a crash could leave the
        // report's name on an incomplete file.
        written = written && writeAll(out, document) && ::fsync(out) == 0;
        int code = errno;
        if (out >= 0 && ::close(out) != 0 && written) {
            written = false;
            code = errno;
        }
        // The lock on the old file is still held here. A writer waiting for it then finds another
        // inode under the name in openLocked() and opens the new file, so it builds on this
        // document.
        if (written && ::rename(temporary.constData(), name.constData()) != 0) {
            written = false;
            code = errno;
        }
        // After a successful rename the temporary name no longer exists, so only a failed attempt
        // has something to remove.
        if (!written && out >= 0)
            ::unlink(temporary.constData());
        ::close(fd);
        if (!written)
            *reason = systemError(code);
        else
            m_suiteIndex = index; // there now: later writes replace it
        return written;
    }
    ::close(fd);
    return false;
}

bool ReportFile::documentWith(const QByteArray &content, QByteArray *document, int *index, QString *reason)
{
    const QByteArray suite = junitSuite();
    // Also taken when the file was emptied during the run: the suite holds all cases so far, so
    // nothing collected is lost, and its place is 0 again.
    if (content.trimmed().isEmpty()) {
        *index = 0;
        *document = junitStart + suite + junitEnd + '\n';
        return true;
    }
    const int end = closingTag(content);
    if (end < 0) {
        *reason = notContinuable;
        return false;
    }
    // Runs only ever replace their own suite or add one at the end, so this run's suite keeps its place
    // among the suites whatever the others write before or after it.
    const QList<int> starts = suiteStarts(content);
    *index = m_suiteIndex;
    // A negative index means that this run has no suite in the file yet. With two suites present
    // the new one gets index 2 and goes directly before the closing tag. The index reaches
    // m_suiteIndex only after the rename has succeeded.
    if (m_suiteIndex < 0) {
        *index = starts.size();
        *document = content.left(end) + suite + content.mid(end);
        return true;
    }
    // The place must still hold this run's suite (its name, host and start); never another's.
    const QByteArray own = suite.left(suite.indexOf(" tests=\""));
    // Both searches can come up empty if the file was changed by other means, and -1 carries that
    // to the test below. The first '>' ends the opening tag, as the stream writer escapes that
    // character in attribute values.
    const int from = m_suiteIndex < starts.size() ? starts.at(m_suiteIndex) : -1;
    const int tagEnd = from < 0 ? -1 : content.indexOf('>', from);
    if (from < 0 || tagEnd < 0 || content.mid(from, own.size()) != own) {
        *reason = QStringLiteral("die Testsuite dieses Laufs ist nicht mehr an ihrem Platz");
        return false;
    }
    // A suite without cases, as open() writes it, closes itself. If its '>' stands at 200 with a
    // slash at 199, the suite ends at 201. Otherwise this finds the start of the closing tag,
    // whose length is added below.
    int to = content.at(tagEnd - 1) == '/' ? tagEnd + 1 : content.indexOf(suiteEnd, tagEnd);
    if (to < 0) {
        *reason = QStringLiteral("die Testsuite dieses Laufs ist nicht mehr ganz");
        return false;
    }
    if (content.at(tagEnd - 1) != '/')
        to += suiteEnd.size();
    // The new suite brings its own line feed, so the old one goes; otherwise every rewrite would
    // leave one more blank line behind the suite.
    if (to < content.size() && content.at(to) == '\n')
        ++to;
    *document = content.left(from) + suite + content.mid(to);
    return true;
}
