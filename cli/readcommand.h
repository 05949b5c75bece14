#pragma once

#include "clioptions.h"
#include "deviceresult.h"

#include <QString>
#include <QStringList>

namespace readcommand {

// info: connect, firmware, variant, protocol.
DeviceResult info(const QString &port);
// read: info and the settings the readout reads for the variant.
DeviceResult read(const QString &port);
// The same as per-device jobs of the command table.
DeviceResult infoJob(const CliOptions &options, const QString &port);
DeviceResult readJob(const CliOptions &options, const QString &port);

// The commands: every port at once, then the results printed; read also writes --output when all succeeded.
int runInfo(const CliOptions &options, const QStringList &ports);
int runRead(const CliOptions &options, const QStringList &ports);

} // namespace readcommand
