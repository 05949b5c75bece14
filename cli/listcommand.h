#pragma once

#include "clioptions.h"
#include "link/portentry.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace listcommand {

// The Veltrana ports, found as the window finds them: the system's FTDI ports joined with the D2XX layer's
// "TALVENOR_GAS" devices. False with a German reason when the D2XX layer is missing.
bool veltranaPorts(QList<PortEntry> *ports, QString *error);

QByteArray format(const QList<PortEntry> &ports, bool asJson);

// list: prints the ports; exit 2 when the D2XX layer is missing. Takes no ports.
int run(const CliOptions &options, const QStringList &ports);

} // namespace listcommand
