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
};

class RestoreJob
{
public:
    explicit RestoreJob(RestoreSettings settings);

    // Before the device is touched: the backup the job will use. False with a German reason when there is
    // none, `from` is no backup or belongs to another device.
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
