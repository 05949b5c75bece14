#pragma once

#include "link/devicevariant.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// What differs between a set of settings (a backup, a settings file) and a device's values now, and what is
// written, in which order: the one plan behind the flash job's write-back, `restore`, `apply` and the
// window's restore dialog. Every value passes the checks `write` uses first; one that cannot be written
// refuses the whole set, so that nothing of it reaches the device.
namespace restoreplan {

struct Difference
{
    QString key;
    QString now;   // the device's value
    QString saved; // the value to write
};

// A value no device can take, as it stands in the file.
struct Refusal
{
    QString key;
    QString value;
    QString reason; // German, from the checks `write` uses
};

struct Plan
{
    QList<Difference> writes; // in the order to write them, the protocol last
    QList<Difference> kept;   // meter readings that counted on plausibly: the device's value stays
    QStringList missing;      // keys the set holds that the device's variant has no setting for
    QList<Refusal> refused;   // not empty: the set is refused, `writes` and `kept` stay empty
};

struct Rules
{
    DeviceVariant variant = DeviceVariant::Basic;
    bool meterReading = true;    // false: the meter reading is left as the device has it
    bool meterRule = true;       // a reading the device counted on plausibly stays (a backup's rule)
    double hoursSinceBackup = 0; // for the meter rule; negative or not finite counts as 0
};

// The most a meter can count in an hour (a G100 meter's maximum flow), and what is allowed besides.
constexpr double maxFlowPerHour = 160.0;
constexpr double meterSlack = 1.0;
// What a device whose settings were erased reports as its meter reading, and the most it can hold.
constexpr double erasedMeterReading = 4294967.295;
constexpr double meterMaximum = 9999999.9999;

// A reading a meter can show: within the device's range and not the erased value.
bool meterReadingReal(double reading);

// Whether the device's meter reading `now` is one it can have counted since `saved` was read `hours` ago:
// not below it, and not more above it than the meter can count in that time plus the slack. The erased
// value and a reading outside the device's range count as lost whatever the time; hours that are negative
// (a backup dated in the future) or not finite count as 0.
bool meterReadingPlausible(double saved, double now, double hours);

// The setting values of `saved` that the checks `write` uses refuse; keys that are no setting are passed.
QList<Refusal> refusals(const QMap<QString, QString> &saved);
// "unmöglicher Wert für channel: ganze Zahl von 1 bis 9 erwartet, nicht „2.5“", one part per refusal.
QString refusalText(const QList<Refusal> &refused);

// `saved` and `now` by JSON key as the device sent them (or as a settings file holds them).
Plan plan(const QMap<QString, QString> &saved, const QMap<QString, QString> &now, const Rules &rules);
// A backup's plan: every setting the variant has, the meter reading by the meter rule.
Plan plan(const QMap<QString, QString> &saved, const QMap<QString, QString> &now, DeviceVariant variant,
          double hoursSinceBackup);

// "key: old -> new"
QString line(const Difference &difference);

} // namespace restoreplan
