#pragma once

#include "clioptions.h"
#include "telegram/obistelegram.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace monitorcommand {

// One telegram as it is printed: for people a head line and one line per value, with --json one compact
// object on one line (port, time, identification, values with code, value and unit).
QByteArray format(const QString &port, const QDateTime &time, const ObisTelegram &telegram, bool asJson);

// Listens on every port at once (line setting 2, where the device sends by itself) and prints each telegram
// as it arrives, until --count telegrams per device, Ctrl-C, or --timeout seconds without one.
int run(const CliOptions &options, const QStringList &ports);

} // namespace monitorcommand
