#pragma once

#include "flashjob/restoreplan.h"
#include "flashjob/settingsbackup.h"

#include <QList>
#include <QString>

#include <functional>

// A device's settings back from a backup, without a flash: after a flash that could not finish, or by hand.
// Which backup: the one named, else the device's pending journal entry's, else its newest in the backup
// folder. Runs in the calling thread like FlashJob; never prints, logs in veltrana.flashjob.

struct RestoreSettings
{
    QString port;
    QString serial;        // the adapter's serial number; empty: looked up from the port
    QString from;          // a backup file chosen by the user; empty: pending, else newest
    QString backupFolder;  // empty: settingsbackup::defaultFolder()
    QString journalFolder; // empty: FlashJournal::defaultFolder()
    bool dryRun = false;   // only tell what would be written
    // The user's word: the device's pending entry (or its unreadable journal file) is closed first, its
    // backup file kept; the backup is then chosen as if nothing were pending.
    bool discardPending = false;
    // `from` may be a backup without a serial number or another device's (the user chose one device).
    bool otherDevice = false;
};

struct RestoreResult
{
    bool ok = false;
    QString error; // German, one line, when !ok
    QString port;
    QString serial;
    QString variant;
    QString firmware;
    QString backup;                         // the backup used
    bool backupWasPending = false;          // it is an unfinished flash's backup
    QList<restoreplan::Difference> writes;  // what differs (with dryRun: only shown)
    QList<restoreplan::Difference> written; // in the order written
    QList<restoreplan::Difference> kept;    // meter readings the device counted on plausibly
    bool journalClosed = false;
    bool pendingDiscarded = false; // discardPending closed an entry
    bool backupInFuture = false;   // the backup's time lies ahead of the clock: its age counts as 0
    bool otherDevice = false;      // the device was another one than the pending backup's: nothing written
    QString pendingLeft; // another backup went back: the device's pending entry stays, with this one
};

class RestoreJob
{
public:
    explicit RestoreJob(RestoreSettings settings);

    // Before the device is touched: the backup the job will use. False with a German reason when there is
    // none, the device's journal file cannot be read, `from` is no backup or belongs to another device
    // (unless otherDevice), or only backups dated in the future are there to choose from.
    static bool chooseBackup(const RestoreSettings &settings, const QString &serial,
                             settingsbackup::Backup *backup, bool *pending, QString *error);

    RestoreResult run(const std::function<void(const restoreplan::Difference &)> &wroteBack = {});

private:
    RestoreSettings m_settings;
};

// Every backup the tool knows of, oldest first: those in the folder and those the journal names elsewhere;
// `pendingPaths` gets the ones pending entries name. Optionally only one serial's.
QList<settingsbackup::Backup> knownBackups(const QString &backupFolder, const QString &journalFolder,
                                           const QString &serial, QStringList *pendingPaths);
