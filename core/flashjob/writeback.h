#pragma once

#include "flashjob/restoreplan.h"
#include "flashjob/settingsbackup.h"

#include <QList>
#include <QString>

#include <functional>

class DeviceSession;

// The settings of a backup back on a connected device: read what it holds now, plan, write what differs
// (the protocol last), then read again to be sure it holds the backup's values. Used after a flash and by
// a restore.
namespace writeback {

struct Outcome
{
    bool ok = false;
    bool verified = false;                  // written (or nothing to write) and read back as planned
    QString error;                          // German, without the backup's path
    QList<restoreplan::Difference> writes;  // planned; with `dryRun` only shown
    QList<restoreplan::Difference> written; // in the order written
    QList<restoreplan::Difference> kept;    // meter readings the device counted on plausibly
};

struct Hooks
{
    std::function<void(const restoreplan::Difference &)> written; // after each accepted write
    std::function<bool()> stop;                                   // true: no further write
    // With the device's values as first read, before anything is planned: false ends the run with the
    // German reason it gives, nothing written.
    std::function<bool(const QMap<QString, QString> &, QString *)> check;
};

// `hoursSinceBackup` (from a clock the caller trusts, never below 0) decides what meter reading is plausible.
Outcome run(DeviceSession &session, const settingsbackup::Backup &backup, bool dryRun,
            double hoursSinceBackup, const Hooks &hooks = {});

// The readout's values by key; false with the German reason naming the row that got no answer.
bool readValues(DeviceSession &session, QMap<QString, QString> *values, QString *error);

} // namespace writeback
