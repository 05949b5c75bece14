#pragma once

#include "clioptions.h"
#include "deviceresult.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace flashcommand {

// A progress line for a terminal: every device with a bar and its percentage.
QString progressBar(const QStringList &ports, const QList<int> &percents);

// What a device's flash tells while it runs, from the thread that flashes it: a transfer percentage
// (percent >= 0, line empty) or a line for the user (percent < 0).
using Progress = std::function<void(int percent, const QString &line)>;

// One device's verified flash through the core's flash job, in the calling thread: its events become
// progress lines (without `progress`: a station's lines under the device's name), its result the device's
// result. options.file must have passed checkBeforeFlash(). Ctrl-C (interrupt::) stops it and releases the
// port.
DeviceResult flashDevice(const CliOptions &options, const QString &port, const Progress &progress = {});

// Checks the file as the firmware dialog does and the backup place for the devices (their adapter serial
// numbers, empty where not known yet), before any device is touched: clioutput::Success, or the usage
// error's exit status once the reason is printed.
int checkBeforeFlash(const CliOptions &options, const QStringList &serials);

// checkBeforeFlash, then flashes every port at once, each
// through flashDevice in a thread of its own. Ctrl-C stops them cleanly and releases the ports.
int run(const CliOptions &options, const QStringList &ports);

} // namespace flashcommand
