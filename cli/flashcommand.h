#pragma once

#include "clioptions.h"

#include <QString>
#include <QStringList>

namespace flashcommand {

// A progress line for a terminal: every device with a bar and its percentage.
QString progressBar(const QStringList &ports, const QList<int> &percents);

// Checks the file as the firmware dialog does, then flashes every port at once, one worker each, driven from
// this thread's event loop. Ctrl-C stops the workers cleanly and releases the ports.
int run(const CliOptions &options, const QStringList &ports);

} // namespace flashcommand
