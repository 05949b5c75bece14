#pragma once

#include "deviceresult.h"

#include <QString>

namespace readcommand {

// info: connect, firmware, variant, protocol.
DeviceResult info(const QString &port);
// read: info and the settings the readout reads for the variant.
DeviceResult read(const QString &port);

} // namespace readcommand
