#pragma once

#include <QStringList>

namespace clitool {

// The whole tool for one call: parses, finds the ports, runs the command and prints. Returns the exit status
// (0 all succeeded, 1 a device failed, 2 usage, file or set-up error). Needs a QCoreApplication.
int run(const QStringList &arguments);

} // namespace clitool
