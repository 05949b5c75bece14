#pragma once

#include "flashjob/settingsbackup.h"

#include <QMap>
#include <QString>

// Whether the device on the cable is the one a pending backup was taken from. The journal is kept per
// adapter, and a service cable moves between devices: before a pending backup's values go onto a device that
// answers, the device must hold what the interrupted update can have left on the backup's device.
namespace pendingowner {

// The value an erased meter reading reads as.
constexpr double erasedMeterReading = 4294967.295;

// True when the device's values `now` can be the backup's device after an interrupted update: its meter
// reading is the backup's, one it counted on since (`hoursSinceBackup`, never below 0), 0 or the erased
// value, as a restart with or without its settings leaves it. A device or backup without a meter reading (WS)
// cannot be told apart and counts as the same. False with the German text naming both devices.
bool explains(const settingsbackup::Backup &backup, const QMap<QString, QString> &now,
              double hoursSinceBackup, QString *error);

} // namespace pendingowner
