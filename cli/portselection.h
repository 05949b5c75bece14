#pragma once

#include "clioptions.h"

#include <QList>
#include <QString>
#include <QStringList>

// Turns --port, --serial and --all into the ports to serve, before any device is touched.
namespace portselection {

struct Target
{
    QString port;   // the port name as the tool opens it, e.g. ttyUSB0
    QString serial; // the adapter's USB serial number, empty when the system names none
};

// --port names as given, --port paths resolved to their port, --serial looked up among the Veltrana
// adapters, --all every Veltrana; each port once, in that order. False with a German reason for a path that
// is no serial port, a serial number no adapter has, or --all finding none.
bool resolve(const CliOptions &options, QList<Target> *targets, QString *error);

// A path (/dev/ttyUSB0, a /dev/serial/by-id/... or /dev/veltrana/... link) to the port it leads to, following
// links one step at a time until a port's system location matches; false when it leads to none.
bool portOfPath(const QString &path, QString *port);

} // namespace portselection
