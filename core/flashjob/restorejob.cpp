/*
 * Writes a device's saved settings back from a backup file, without flashing. chooseBackup()
 * decides which backup applies, and run() calls it before opening the port, so a missing or
 * refused backup leaves the device untouched. run() then connects and hands the backup to
 * writeback::run(). The journal entry is closed last, and only if its own backup went back whole,
 * so a restore that breaks off finds it still pending.
 */
#include "restorejob.h"

#include "flashjob/flashjournal.h"
#include "flashjob/pendingowner.h"
#include "flashjob/writeback.h"
#include "link/devicesession.h"
#include "link/gasports.h"
#include "logcategories.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace {

QString folderOr(const QString &folder, const QString &fallback)
{
    return folder.isEmpty() ? fallback : folder;
}

// Lets a relative path and its absolute form compare equal. Links are not resolved, so a file and
// a link to it count as two.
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
    // Closed entries count too, as their backup may lie outside the folder. `pendingPaths` gets
    // the paths of all devices, whatever `serial` says, even those of backups that cannot be read.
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
    // The journal's backups were appended at the end, and chooseBackup() relies on oldest first.
    // Equal times fall back to the path, so the order does not vary between runs.
    std::stable_sort(all.begin(), all.end(),
                     [](const settingsbackup::Backup &a, const settingsbackup::Backup &b) {
                         return a.saved != b.saved ? a.saved < b.saved : a.path < b.path;
                     });
    return all;
}

RestoreJob::RestoreJob(RestoreSettings settings) : m_settings(std::move(settings)) {}

// A backup is accepted only after it has passed writable(). `backup` may already be filled when
// the result is false, so use it only after true.
bool RestoreJob::chooseBackup(const RestoreSettings &settings, const QString &serial,
                              settingsbackup::Backup *backup, bool *pending, QString *error)
{
    const FlashJournal journal(folderOr(settings.journalFolder, FlashJournal::defaultFolder()));
    // With discardPending the entry is ignored here, so a call made before run() has discarded it
    // chooses as one made afterwards does.
    const std::optional<JournalEntry> open = settings.discardPending ? std::nullopt : journal.pending(serial);
    *pending = false;
    // Comes before the look at `from`, so naming a file does not override a damaged journal; only
    // discardPending does.
    if (open && !open->damage.isEmpty()) {
        *error = QStringLiteral("Journal %1 nicht lesbar (%2): es zählt als offenes Update ohne lesbare "
                                "Sicherung. Nichts zurückgeschrieben.")
                     .arg(open->file, open->damage);
        return false;
    }
    if (!settings.from.isEmpty()) {
        if (!settingsbackup::read(settings.from, backup, error))
            return false;
        if (!settings.otherDevice && backup->serial.isEmpty()) {
            *error = QStringLiteral("%1: Sicherung ohne Seriennummer, von welchem Gerät ist nicht bekannt.")
                         .arg(settings.from);
            return false;
        }
        if (!settings.otherDevice && !serial.isEmpty() && backup->serial != serial) {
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
    QList<settingsbackup::Backup> mine =
        serial.isEmpty() ? QList<settingsbackup::Backup>()
                         : knownBackups(settings.backupFolder, settings.journalFolder, serial, nullptr);
    if (mine.isEmpty()) {
        *error = QStringLiteral("keine Sicherung für %1 gefunden (--from DATEI nennt eine).")
                     .arg(serial.isEmpty() ? settings.port : serial);
        return false;
    }
    // A time ahead of the clock says nothing about which is newest: such a backup is taken only when named.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList ahead;
    // Walks from newest to oldest. With backups of 1 May, 3 May and one dated next year, on 4 May
    // the last is put aside and 3 May is taken.
    for (auto it = mine.crbegin(); it != mine.crend(); ++it) {
        if (!settingsbackup::inFuture(*it, now)) {
            *backup = *it;
            // If this one is refused the search ends; no older backup is tried in its place.
            return writable(*backup, error);
        }
        ahead << QStringLiteral("%1 (%2)").arg(it->path, it->saved.toString(Qt::ISODate));
    }
    *error =
        QStringLiteral("für %1 nur Sicherungen mit einer Zeit in der Zukunft: %2; --from DATEI wählt eine.")
            .arg(serial, ahead.join(QStringLiteral(", ")));
    return false;
}

RestoreResult RestoreJob::run(const std::function<void(const restoreplan::Difference &)> &wroteBack)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    const QDateTime startUtc = QDateTime::currentDateTimeUtc();
    RestoreResult result;
    result.port = m_settings.port;
    result.serial = m_settings.serial.isEmpty() ? adapterSerial(m_settings.port) : m_settings.serial;
    // Journal key for an adapter without a serial number: /dev/ttyUSB0 becomes ttyUSB0, while
    // result.serial stays empty.
    const QString who = result.serial.isEmpty() ? QFileInfo(m_settings.port).fileName() : result.serial;
    FlashJournal journal(folderOr(m_settings.journalFolder, FlashJournal::defaultFolder()));
    // Done before the backup is chosen, and the entry stays closed if a later step fails.
    // pending() is asked first because discard() also returns true when there is nothing to
    // discard, and pendingDiscarded has to tell the two apart.
    if (m_settings.discardPending && journal.pending(who)) {
        if (!journal.discard(who, &result.error))
            return result;
        result.pendingDiscarded = true;
    }
    settingsbackup::Backup backup;
    if (!chooseBackup(m_settings, who, &backup, &result.backupWasPending, &result.error))
        return result;
    result.backup = backup.path;
    result.backupInFuture = settingsbackup::inFuture(backup, startUtc);
    const double hoursAtStart = settingsbackup::hoursSince(backup, startUtc);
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
    // Age at the start plus the time spent since, taken from the elapsed timer and not from a
    // second look at the clock: 90 s are 90000 ms, or 0.025 h.
    const double hours = hoursAtStart + sinceStart.elapsed() / 3600000.0;
    writeback::Hooks hooks;
    hooks.written = wroteBack;
    // The journal goes by adapter, so a pending backup needs the check that this device can be its
    // own. The lambda refers to locals of run(), so `hooks` must not outlive this call.
    if (result.backupWasPending)
        hooks.check = [&](const QMap<QString, QString> &now, QString *error) {
            result.otherDevice = !pendingowner::explains(backup, now, hours, error);
            return !result.otherDevice;
        };
    const writeback::Outcome outcome = writeback::run(session, backup, m_settings.dryRun, hours, hooks);
    // Copied before the checks below, so the caller gets these lists even when the run failed part
    // way.
    result.writes = outcome.writes;
    result.written = outcome.written;
    result.kept = outcome.kept;
    // explains() already gives a complete message, so it goes out without the prefix used below.
    if (result.otherDevice) {
        result.error = outcome.error;
        return result;
    }
    if (!outcome.ok) {
        result.error = QStringLiteral("Wiederherstellung: %1. Sicherung: %2").arg(outcome.error, backup.path);
        return result;
    }
    // Settings the device's variant lacks did not go back: the backup is not back whole.
    if (!backup.variant.isEmpty() && backup.variant != result.variant) {
        result.error =
            QStringLiteral("Variante des Geräts: %1 statt %2 wie in der Sicherung; nur was es kennt, "
                           "ist zurückgeschrieben. Sicherung: %3")
                .arg(result.variant, backup.variant, backup.path);
        return result;
    }
    result.ok = true;
    if (!result.backupWasPending)
        if (const std::optional<JournalEntry> open = journal.pending(who))
            result.pendingLeft = open->damage.isEmpty() ? open->backup : open->file;
    // A dry run has written nothing, so the entry must stay pending.
    if (m_settings.dryRun || !result.backupWasPending)
        return result;
    // Only the pending entry's own backup, written back whole and read back, finishes that entry.
    if (!journal.close(who, &result.error)) {
        // The settings are on the device but the journal does not say so; `ok` is taken back so
        // that the caller does not report a finished restore.
        result.ok = false;
        return result;
    }
    result.journalClosed = true;
    qCInfo(lcFlashJob).noquote() << m_settings.port << "restored from" << backup.path;
    return result;
}
