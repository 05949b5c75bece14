#pragma once

#include "clioptions.h"
#include "deviceresult.h"

#include <QString>
#include <QStringList>

// restore: a device's settings back from its pending backup (an unfinished flash), its newest backup or
// --from FILE, through the core's restore job.
namespace restorecommand {

// Before any device is touched: each device (by adapter serial) has a backup to come from. The usage
// error's exit status once the reason is printed, else clioutput::Success.
int checkBeforeRestore(const CliOptions &options, const QStringList &serials);
// restore --list: the backups known, with time, serial, firmware, meter reading and which one is pending.
int list(const CliOptions &options);

DeviceResult job(const CliOptions &options, const QString &port);
int run(const CliOptions &options, const QStringList &ports);

} // namespace restorecommand
