#pragma once

#include "flashjob/restoreplan.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>

// One device's verified firmware update, whole: identify and read -> backup -> transfer -> wait for the
// restart and identify -> compare the version -> write back what the flash changed. The journal
// (flashjournal.h) makes it safe to repeat after any failure: while a device's entry is pending, its settings
// come from that entry's backup, never from what a half-flashed device holds.
//
//   FlashJobSettings settings;  settings.port = "ttyUSB0";  settings.image = "fw.hex";
//   MyEvents events;                 // a FlashJobEvents: progress and the one decision
//   FlashJob job(settings, &events);
//   FlashResult result = job.run();  // blocks; from another thread job.cancel() stops it
//
// run() uses the port only in the thread that calls it and needs no event loop there (it runs its own); a
// window runs it on a worker thread and forwards the events to its own thread. It never prints; it logs in
// veltrana.flashjob.

struct FlashJobSettings
{
    QString port;   // "ttyUSB0"
    QString serial; // the adapter's serial number; empty: looked up from the port
    QString image;  // an Intel HEX file that passed checkHexFile
    // Where the backup goes: empty for the default folder, a folder (trailing slash or existing) for a file
    // per device inside, else this file (never overwritten with other values).
    QString backup;
    QString journalFolder; // empty: FlashJournal::defaultFolder()
    // Empty: any version after the restart is fine; "1.06" the version as shown; "1.06W" or "1.06WS" the
    // variant too.
    QString expectVersion;
    int restartTimeoutSeconds = 30;
    int bootloaderTimeoutSeconds = 120; // after asking for the keys; 0 waits for ever
    bool noRestore = false;             // write nothing back, only tell what differs (closes the entry)
    // The user's word: the device's pending entry (or its unreadable journal file) is closed before anything
    // else, its backup file kept; the device is then backed up as if nothing were pending.
    bool discardPending = false;
};

enum class FlashFailure
{
    None,
    Stopped,           // cancel() or the stop check
    NotConnected,      // the port did not open, or the device answered wrongly
    ReadBefore,        // the settings could not be read: nothing flashed
    NoBackupPossible,  // silent before the flash, no pending backup, and the decision was no
    PendingUnreadable, // a pending entry whose backup or journal file cannot be read: nothing touched
    OtherDevice,       // the device holds values the pending backup's device cannot have: nothing written
    BackupRefused,     // the backup place holds another file: nothing touched
    BackupNotWritten,  // nothing flashed
    Journal,           // the journal could not be written: nothing flashed
    Transfer,          // the bootloader refused or stopped answering
    BootloaderSilent,  // it did not announce itself within bootloaderTimeoutSeconds
    NoRestart,         // the firmware did not come back
    WrongVersion,      // another version than expectVersion: nothing written back
    WrongVariant,      // another variant than the backup's: what it can take written back, the entry stays
    WriteBack          // the settings could not all be written back or read back
};

struct FlashResult
{
    bool ok = false;
    FlashFailure failure = FlashFailure::None;
    QString error; // German, one line, when !ok

    QString port;
    QString serial;
    QString variant;        // "W", "WS", "basic"; empty when the device never answered
    QString firmwareBefore; // empty when the device was silent before the flash
    QString firmwareAfter;
    QString backup;                         // the backup holding the settings from before, empty without one
    bool backupWasPending = false;          // it is an earlier unfinished flash's backup
    QList<restoreplan::Difference> written; // in the order written
    QList<restoreplan::Difference> kept;    // meter readings the device counted on plausibly
    QList<restoreplan::Difference> notWritten; // noRestore: what differs
    bool journalClosed = false;                // the settings are back (or noRestore): the entry is done
    // "FLASH" never went out (bootloader silent, stopped before, port not opened): the firmware is as it was
    // and the entry this run opened is closed again.
    bool firmwareUntouched = false;
    bool pendingDiscarded = false; // discardPending closed an entry
    bool backupInFuture = false;   // the backup's time lies ahead of the clock: its age counts as 0
};

// What a flash tells while it runs and the decision it asks for; every call comes from the thread that runs
// the job. Each default does nothing.
class FlashJobEvents
{
public:
    virtual ~FlashJobEvents();

    // The device did not answer before the flash: it is taken to wait in its bootloader.
    virtual void silentBeforeFlash(bool pendingBackup);
    virtual void backupWritten(const QString &path);
    // An earlier unfinished flash's backup holds the settings; the device's values now are not saved.
    virtual void pendingBackupUsed(const QString &path);
    // The bootloader has not announced itself: the user must hold both keys (until "Restart" shows).
    virtual void keysNeeded(int timeoutSeconds);
    virtual void transferProgress(quint64 linesSent, quint64 lineCount);
    virtual void transferDone();
    virtual void waitingForRestart(int timeoutSeconds);
    // The firmware after the restart; `before` is empty for a device that was silent.
    virtual void versions(const QString &before, const QString &after);
    virtual void meterReadingKept(const restoreplan::Difference &difference);
    virtual void wroteBack(const restoreplan::Difference &difference);
    // The decision for a device silent before the flash with no pending entry: true flashes it without
    // backup and restore. A pending backup that cannot be read is never decided here: only discardPending
    // goes past it.
    virtual bool flashWithoutBackup();
};

class FlashJob
{
public:
    explicit FlashJob(FlashJobSettings settings, FlashJobEvents *events = nullptr);

    FlashResult run();
    // From any thread: the job stops at its next step, a transfer between two lines, and releases the port.
    void cancel() { m_cancelled = true; }
    // Also polled for a stop (Ctrl-C in a tool); called from the job's thread.
    void setStopCheck(std::function<bool()> check) { m_stopCheck = std::move(check); }

    // Before any device is touched: a --backup FILE that exists must be this device's pending backup (used as
    // it is, unless that entry is to be discarded); any other existing file would lose what it holds. False
    // with the German reason.
    static bool checkBackupPlace(const QString &place, const QString &serial, const QString &journalFolder,
                                 QString *error, bool discardPending = false);

private:
    bool stopRequested() const;

    FlashJobSettings m_settings;
    FlashJobEvents *m_events;
    std::atomic<bool> m_cancelled{false};
    std::function<bool()> m_stopCheck;
};
