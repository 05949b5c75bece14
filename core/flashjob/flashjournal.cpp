/*
 * Keeps one JSON file per adapter serial number, recording whether a flash of that device is still
 * unfinished. Lookups go through readEntry(), which turns a file it cannot make sense of into a
 * pending entry with `damage` set, so callers stop instead of carrying on as if nothing were open.
 * Changes from open(), close() and discard() go through store(), which replaces the whole file.
 * Nothing is cached: the object holds only the folder, and lookups read the disk again.
 */
#include "flashjournal.h"

#include "flashjob/privatefile.h"
#include "logcategories.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// The quotes make T and Z plain characters for QDateTime, so parsing does not take the Z as a time
// zone; readEntry() and store() have to see to UTC themselves.
const QString isoUtc = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");

// A journal file is small; anything larger is not one the tool wrote.
constexpr qint64 largestEntry = 1 << 16;

std::optional<JournalEntry> readEntry(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    JournalEntry entry;
    entry.file = path;
    const auto damaged = [&](const QString &why) {
        entry.pending = true;
        entry.damage = why;
        qCWarning(lcFlashJob).noquote() << path << "cannot be read:" << why;
        return entry;
    };
    if (!file.open(QIODevice::ReadOnly))
        return damaged(file.errorString());
    // Checked before readAll(), so a huge file is not loaded. Exactly 65536 bytes still pass.
    if (file.size() > largestEntry)
        return damaged(QStringLiteral("größer als %1 Bytes").arg(largestEntry));
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        return damaged(parsed.error != QJsonParseError::NoError
                           ? QStringLiteral("kein JSON: %1").arg(parsed.errorString())
                           : QStringLiteral("kein JSON-Objekt"));
    const QJsonObject object = document.object();
    const QString state = object.value(QStringLiteral("state")).toString();
    // Only these two and the state are required; a missing firmware_before, image or since just
    // comes out empty or invalid.
    if (!object.value(QStringLiteral("serial")).isString() ||
        !object.value(QStringLiteral("backup")).isString())
        return damaged(QStringLiteral("Seriennummer oder Sicherung fehlt"));
    if (state != QLatin1String("pending") && state != QLatin1String("closed"))
        return damaged(QStringLiteral("unbekannter Zustand „%1“").arg(state));
    entry.serial = object.value(QStringLiteral("serial")).toString();
    entry.backup = object.value(QStringLiteral("backup")).toString();
    entry.firmwareBefore = object.value(QStringLiteral("firmware_before")).toString();
    entry.image = object.value(QStringLiteral("image")).toString();
    entry.since = QDateTime::fromString(object.value(QStringLiteral("since")).toString(), isoUtc);
    // For a stored 12:00:00Z, fromString() yields 12:00 local time. setTimeSpec() relabels that as
    // 12:00 UTC; toUTC() would shift it by the local offset.
    entry.since.setTimeSpec(Qt::UTC);
    entry.pending = state == QLatin1String("pending");
    // The other fields are filled by now and stay in the damaged entry, so callers must test
    // `damage` before using them.
    if (entry.pending && entry.backup.isEmpty())
        return damaged(QStringLiteral("offen ohne Sicherung"));
    return entry;
}

} // namespace

QString FlashJournal::defaultFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("veltrana-configtool/journal"));
}

FlashJournal::FlashJournal(const QString &folder) : m_folder(folder) {}

QString FlashJournal::fileOf(const QString &serial) const
{
    // Serial numbers are letters and digits; anything else must not lead out of the folder.
    QString name = serial;
    // AB/1 and AB_1 both end up as AB_1; entry() notices by the serial stored inside the file.
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    // The name ../x has become .._x and now turns into _.._x. Without the underscore the file
    // would be hidden on Unix, and entries() would not list it.
    if (name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    return QDir(m_folder).filePath(name + QStringLiteral(".json"));
}

std::optional<JournalEntry> FlashJournal::entry(const QString &serial) const
{
    std::optional<JournalEntry> found = readEntry(fileOf(serial));
    // Another serial in this device's file: two serials that map to one name, or a file put there by hand.
    // Either way the tool cannot say whose update it records.
    if (found && found->damage.isEmpty() && found->serial != serial) {
        found->damage = QStringLiteral("Eintrag für %1, nicht %2").arg(found->serial, serial);
        // Set even when the file says closed, so that pending() passes the mismatch on instead of
        // dropping it.
        found->pending = true;
    }
    return found;
}

std::optional<JournalEntry> FlashJournal::pending(const QString &serial) const
{
    std::optional<JournalEntry> found = entry(serial);
    if (found && !found->pending)
        return std::nullopt;
    return found;
}

QList<JournalEntry> FlashJournal::entries() const
{
    QList<JournalEntry> all;
    for (const QString &name :
         QDir(m_folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        std::optional<JournalEntry> found = readEntry(QDir(m_folder).filePath(name));
        // Damaged files are left out here and show only as readEntry()'s warning in the log;
        // entry() and pending() do return them.
        if (found && found->damage.isEmpty())
            all << *found;
    }
    return all;
}

bool FlashJournal::store(const JournalEntry &entry, QString *error)
{
    QJsonObject object;
    object.insert(QStringLiteral("serial"), entry.serial);
    object.insert(QStringLiteral("state"),
                  entry.pending ? QStringLiteral("pending") : QStringLiteral("closed"));
    object.insert(QStringLiteral("backup"), entry.backup);
    object.insert(QStringLiteral("firmware_before"), entry.firmwareBefore);
    object.insert(QStringLiteral("image"), entry.image);
    // Converted first, since the format appends Z whatever the zone: 14:00 at +02:00 is stored as
    // 12:00:00Z.
    object.insert(QStringLiteral("since"), entry.since.toUTC().toString(isoUtc));
    QString reason;
    // The folder must exist before replace() can put its temporary file there.
    if (privatefile::makeFolder(m_folder, true, &reason) &&
        privatefile::replace(fileOf(entry.serial), QJsonDocument(object).toJson(), &reason)) {
        qCInfo(lcFlashJob).noquote() << entry.serial << (entry.pending ? "pending:" : "closed:")
                                     << entry.backup;
        return true;
    }
    *error =
        QStringLiteral("Journal %1: kann nicht geschrieben werden (%2).").arg(fileOf(entry.serial), reason);
    return false;
}

bool FlashJournal::open(const JournalEntry &entry, QString *error)
{
    // The flag is set whatever the caller passed. `backup` must not be empty, since readEntry()
    // treats a pending entry without one as damaged.
    JournalEntry pending = entry;
    pending.pending = true;
    return store(pending, error);
}

bool FlashJournal::close(const QString &serial, QString *error)
{
    std::optional<JournalEntry> found = pending(serial);
    if (!found)
        return true;
    if (!found->damage.isEmpty()) {
        // Only discard() may replace a file the tool cannot read.
        *error = QStringLiteral("Journal %1: nicht lesbar (%2).").arg(found->file, found->damage);
        return false;
    }
    found->pending = false;
    return store(*found, error);
}

bool FlashJournal::discard(const QString &serial, QString *error)
{
    std::optional<JournalEntry> found = pending(serial);
    if (!found)
        return true;
    qCWarning(lcFlashJob).noquote() << serial << "pending entry discarded by the user:"
                                    << (found->damage.isEmpty() ? found->backup : found->damage);
    // Nothing is taken over from a damaged file, as its fields may be missing or another device's.
    // The blank entry has no backup, which readEntry() accepts for a closed one, so the file is
    // readable again afterwards.
    JournalEntry closed = found->damage.isEmpty() ? *found : JournalEntry{};
    closed.serial = serial;
    closed.pending = false;
    if (!closed.since.isValid())
        closed.since = QDateTime::currentDateTimeUtc();
    return store(closed, error);
}
