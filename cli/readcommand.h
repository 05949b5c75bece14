#ifndef READCOMMAND_H
#define READCOMMAND_H

#include "cli/deviceresult.h"

#include <QString>

namespace readcommand {

// info: connect, firmware, variant, protocol.
DeviceResult info(const QString &port);
// read: info and the settings the readout reads for the variant.
DeviceResult read(const QString &port);

} // namespace readcommand

#endif // READCOMMAND_H
