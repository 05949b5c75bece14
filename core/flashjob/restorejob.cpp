#include "restorejob.h"

#include "flashjob/flashjournal.h"
#include "flashjob/writeback.h"
#include "link/devicesession.h"
#include "link/gasports.h"
#include "logcategories.h"

#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace {

QString folderOr(const QString &folder, const QString &fallback)
{
    return folder.isEmpty() ? fallback : folder;
}

QString absolute(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

// A backup with a value no device can take is refused whole, before the device is touched.
bool writable(const settingsbackup::Backup &backup, QString *error)
{
    const QList<restoreplan::Refusal> refused = restoreplan::refusals(backup.values);
    if (refused.isEmpty())
        return true;
    *error =
        QStringLiteral("%1: %2; nichts geschrieben.").arg(backup.path, restoreplan::refusalText(refused));
    return false;
}

} // namespace

QList<settingsbackup::Backup> knownBackups(const QString &backupFolder, const QString &journalFolder,
                                           const QString &serial, QStringList *pendingPaths)
{
    const FlashJournal journal(folderOr(journalFolder, FlashJournal::defaultFolder()));
    QList<settingsbackup::Backup> all =
        settingsbackup::list(folderOr(backupFolder, settingsbackup::defaultFolder()));
    QStringList seen;
    for (const settingsbackup::Backup &backup : all)
        seen << absolute(backup.path);
    for (const JournalEntry &entry : journal.entries()) {
        if (entry.pending && pendingPaths)
            *pendingPaths << absolute(entry.backup);
        settingsbackup::Backup elsewhere;
        QString ignored;
        if (!seen.contains(absolute(entry.backup)) &&
            settingsbackup::read(entry.backup, &elsewhere, &ignored)) {
            seen << absolute(entry.backup);
            all << elsewhere;
        }
    }
    if (!serial.isEmpty())
        all.erase(
            std::remove_if(all.begin(), all.end(),
                           [&](const settingsbackup::Backup &backup) { return backup.serial != serial; }),
            all.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const settingsbackup::Backup &a, const settingsbackup::Backup &b) {
                         return a.saved != b.saved ? a.saved < b.saved : a.path < b.path;
                     });
    return all;
}

RestoreJob::RestoreJob(RestoreSettings settings) : m_settings(std::move(settings)) {}

bool RestoreJob::chooseBackup(const RestoreSettings &settings, const QString &serial,
                              settingsbackup::Backup *backup, bool *pending, QString *error)
{
    const FlashJournal journal(folderOr(settings.journalFolder, FlashJournal::defaultFolder()));
    const std::optional<JournalEntry> open = journal.pending(serial);
    *pending = false;
    if (!settings.from.isEmpty()) {
        if (!settingsbackup::read(settings.from, backup, error))
            return false;
        if (!backup->serial.isEmpty() && !serial.isEmpty() && backup->serial != serial) {
            *error = QStringLiteral("%1: Sicherung eines anderen Geräts (%2), nicht von %3.")
                         .arg(settings.from, backup->serial, serial);
            return false;
        }
        *pending = open && absolute(open->backup) == absolute(settings.from);
        return writable(*backup, error);
    }
    if (open) {
        if (!settingsbackup::read(open->backup, backup, error)) {
            *error = QStringLiteral("Offene Sicherung nicht lesbar: %1").arg(*error);
            return false;
        }
        *pending = true;
        return writable(*backup, error);
    }
    const QList<settingsbackup::Backup> mine =
        serial.isEmpty() ? QList<settingsbackup::Backup>()
                         : knownBackups(settings.backupFolder, settings.journalFolder, serial, nullptr);
    if (mine.isEmpty()) {
        *error = QStringLiteral("keine Sicherung für %1 gefunden (--from DATEI nennt eine).")
                     .arg(serial.isEmpty() ? settings.port : serial);
        return false;
    }
    *backup = mine.last();
    return writable(*backup, error);
}

RestoreResult RestoreJob::run(const std::function<void(const restoreplan::Difference &)> &wroteBack)
{
    RestoreResult result;
    result.port = m_settings.port;
    result.serial = m_settings.serial.isEmpty() ? adapterSerial(m_settings.port) : m_settings.serial;
    const QString who = result.serial.isEmpty() ? QFileInfo(m_settings.port).fileName() : result.serial;
    settingsbackup::Backup backup;
    if (!chooseBackup(m_settings, who, &backup, &result.backupWasPending, &result.error))
        return result;
    result.backup = backup.path;
    DeviceSession session;
    const ConnectResult connected = session.connectDevice(m_settings.port);
    if (connected.status == ConnectResult::OpenFailed) {
        result.error = QStringLiteral("COM-Port konnte nicht geöffnet werden. ") + connected.errorText;
        return result;
    }
    if (connected.status == ConnectResult::NoReply) {
        result.error = QStringLiteral("Keine Verbindung zur Veltrana!");
        return result;
    }
    result.variant = variantName(session.variant());
    result.firmware = session.version().shownVersion;
    writeback::Hooks hooks;
    hooks.written = wroteBack;
    const writeback::Outcome outcome = writeback::run(session, backup, m_settings.dryRun, hooks);
    result.writes = outcome.writes;
    result.written = outcome.written;
    result.kept = outcome.kept;
    if (!outcome.ok) {
        result.error = QStringLiteral("Wiederherstellung: %1. Sicherung: %2").arg(outcome.error, backup.path);
        return result;
    }
    result.ok = true;
    if (m_settings.dryRun)
        return result;
    FlashJournal journal(folderOr(m_settings.journalFolder, FlashJournal::defaultFolder()));
    if (!journal.close(who, &result.error)) {
        result.ok = false;
        return result;
    }
    result.journalClosed = true;
    qCInfo(lcFlashJob).noquote() << m_settings.port << "restored from" << backup.path;
    return result;
}
