#pragma once

#include "link/devicevariant.h"

#include <QList>
#include <QMap>
#include <QString>

// What a flash changed in a device's settings, and what goes back: the values of the backup that differ
// from the device's values now, in the form they are written.
namespace restoreplan {

struct Difference
{
    QString key;
    QString now;   // the device's value after the flash
    QString saved; // the backup's value, the one to write back
};

struct Plan
{
    QList<Difference> writes; // in the order to write them, the protocol last
    QList<Difference> kept;   // meter readings that counted on plausibly: the device's value stays
};

// The most a meter can count in an hour (a G100 meter's maximum flow), and what is allowed besides.
constexpr double maxFlowPerHour = 160.0;
constexpr double meterSlack = 1.0;

// Whether the device's meter reading `now` is one it can have counted since `saved` was read `hours` ago:
// not below it, and not more above it than the meter can count in that time plus the slack. Anything else
// (a reset to 0, an erased 4294967.295) counts as lost.
bool meterReadingPlausible(double saved, double now, double hours);

// `saved` and `now` by JSON key as the device sent them. Only the settings the variant has; the meter
// reading stays only when it is plausible for the `hoursSinceBackup`.
Plan plan(const QMap<QString, QString> &saved, const QMap<QString, QString> &now, DeviceVariant variant,
          double hoursSinceBackup);

// "key: old -> new"
QString line(const Difference &difference);

} // namespace restoreplan
