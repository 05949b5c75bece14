#include "flashjournal.h"

#include "flashjob/privatefile.h"
#include "logcategories.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

const QString isoUtc = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");

std::optional<JournalEntry> readEntry(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.read(1 << 16)).object();
    if (!object.value(QStringLiteral("serial")).isString())
        return std::nullopt;
    JournalEntry entry;
    entry.serial = object.value(QStringLiteral("serial")).toString();
    entry.backup = object.value(QStringLiteral("backup")).toString();
    entry.firmwareBefore = object.value(QStringLiteral("firmware_before")).toString();
    entry.image = object.value(QStringLiteral("image")).toString();
    entry.since = QDateTime::fromString(object.value(QStringLiteral("since")).toString(), isoUtc);
    entry.since.setTimeSpec(Qt::UTC);
    entry.pending = object.value(QStringLiteral("state")).toString() == QLatin1String("pending");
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
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    if (name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    return QDir(m_folder).filePath(name + QStringLiteral(".json"));
}

std::optional<JournalEntry> FlashJournal::entry(const QString &serial) const
{
    std::optional<JournalEntry> found = readEntry(fileOf(serial));
    if (found && found->serial != serial)
        return std::nullopt;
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
        if (std::optional<JournalEntry> found = readEntry(QDir(m_folder).filePath(name)))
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
    object.insert(QStringLiteral("since"), entry.since.toUTC().toString(isoUtc));
    QString reason;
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
    JournalEntry pending = entry;
    pending.pending = true;
    return store(pending, error);
}

bool FlashJournal::close(const QString &serial, QString *error)
{
    std::optional<JournalEntry> found = pending(serial);
    if (!found)
        return true;
    found->pending = false;
    return store(*found, error);
}
