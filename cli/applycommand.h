#pragma once

#include "clioptions.h"
#include "deviceresult.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace applycommand {

// Wanted value texts by key, checked as write checks them.
using Wanted = QMap<QString, QString>;

// Loads FILE as read writes it (one object for every device, or an array of objects chosen by their adapter's
// "serial", else by their "port")
// and checks every value before any device is touched. Fills *perPort for each of `ports`; a German reason
// in *error when the file cannot serve them all.
bool load(const QString &path, const QStringList &ports, QMap<QString, Wanted> *perPort, QString *error);

// Reads the device and writes only the values that differ (protocol last, since it moves the line setting),
// never meter_reading unless asked, never a key the variant lacks; says what changed.
DeviceResult apply(const QString &port, const Wanted &wanted, bool withMeterReading);

// apply as a per-device job of the command table: loads FILE for this device, then apply().
DeviceResult job(const CliOptions &options, const QString &port);
// Whether FILE is JSON at all, for a run whose devices are not known yet (--wait).
bool check(const CliOptions &options, QString *error);

// The command: load FILE (a usage error when it cannot serve every port), then every port at once.
int run(const CliOptions &options, const QStringList &ports);

} // namespace applycommand
