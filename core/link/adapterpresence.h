#pragma once

#include "link/portentry.h"

#include <QList>
#include <QString>

// Following a Veltrana adapter through an unplug: whether its port is still there, and under which port it
// came back (found by its serial number). Safe from several threads: one enumeration at a time, since they
// share the D2XX layer.
namespace adapterpresence {

// The Veltrana adapters as the core's discovery sees them (no message when the D2XX layer is missing).
QList<PortEntry> veltranaAdapters();
// The port the adapter with `serial` has now, whatever it was called before; empty while it is away.
QString portOfAdapter(const QString &serial);
// The serial number of the adapter on `port`; empty when none is known there.
QString serialOfPort(const QString &port);
// Whether the system still lists `port`. Cheap enough to ask once a second.
bool portListed(const QString &port);

} // namespace adapterpresence
