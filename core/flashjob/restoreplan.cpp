/*
 * Compares saved setting texts with the device's current ones and sorts the differences into
 * values to write and meter readings to keep, noting keys the variant lacks. The saved set is
 * checked first, and a single refused value ends planning before any difference is collected.
 * Nothing here talks to a device or keeps state between calls. The caller writes the list in its
 * order and can plan again with fresh values to see what still differs.
 */
#include "restoreplan.h"

#include "settings/settingkeys.h"

#include <QStringList>

#include <cmath>
#include <optional>

namespace {

// The device's text in the form it would be written, so 12.5 and 0012.5000 compare equal.
QString writtenForm(const SettingKey &key, const QString &text)
{
    QString ignored;
    // A text the checks refuse is compared as it came, only trimmed, so an odd value from the
    // device does not stop the plan.
    return settingkeys::valueText(key, text.trimmed(), &ignored).value_or(text.trimmed());
}

bool isErased(double reading)
{
    // The tolerance is half a step of the fourth decimal place. The erased value lies below
    // meterMaximum, so the range check alone would let it through.
    return std::fabs(reading - restoreplan::erasedMeterReading) < 0.00005;
}

} // namespace

namespace restoreplan {

bool meterReadingReal(double reading)
{
    return std::isfinite(reading) && reading >= 0 && reading <= meterMaximum && !isErased(reading);
}

bool meterReadingPlausible(double saved, double now, double hours)
{
    if (!meterReadingReal(now))
        return false;
    const double trusted = std::isfinite(hours) && hours > 0 ? hours : 0.0;
    // With 4711.2520 saved and 2 hours gone the limit is 160 * 2 + 1 = 321, so readings up to
    // 5032.2520 are plausible. With 0 hours only the slack of 1 is left.
    return now >= saved && now - saved <= maxFlowPerHour * trusted + meterSlack;
}

QList<Refusal> refusals(const QMap<QString, QString> &saved)
{
    QList<Refusal> refused;
    for (const SettingKey &key : settingkeys::all()) {
        const QString name = key.name();
        if (!saved.contains(name))
            continue;
        const QString value = saved.value(name).trimmed();
        QString reason;
        if (!settingkeys::valueText(key, value, &reason))
            refused.append({name, value, reason});
    }
    return refused;
}

QString refusalText(const QList<Refusal> &refused)
{
    QStringList parts;
    for (const Refusal &refusal : refused)
        parts << QStringLiteral("unmöglicher Wert für %1: %2").arg(refusal.key, refusal.reason);
    return parts.join(QStringLiteral("; "));
}

Plan plan(const QMap<QString, QString> &saved, const QMap<QString, QString> &now, const Rules &rules)
{
    Plan result;
    result.refused = refusals(saved);
    if (!result.refused.isEmpty())
        return result;
    std::optional<Difference> protocol;
    for (const SettingKey &key : settingkeys::all()) {
        const QString name = key.name();
        const bool meter = name == QLatin1String("meter_reading");
        if (!saved.contains(name) || (meter && !rules.meterReading))
            continue;
        if (!settingkeys::offeredOn(key, rules.variant)) {
            result.missing << name;
            continue;
        }
        // Without a current value there is nothing to compare, so the key ends up in none of the
        // lists.
        if (!now.contains(name))
            continue;
        const Difference difference{name, writtenForm(key, now.value(name)),
                                    writtenForm(key, saved.value(name))};
        if (difference.now == difference.saved)
            continue;
        // A reading that is lower than the saved one, erased or too far ahead falls through and is
        // planned as a write.
        if (meter && rules.meterRule &&
            meterReadingPlausible(difference.saved.toDouble(), difference.now.toDouble(),
                                  rules.hoursSinceBackup)) {
            result.kept.append(difference);
            continue;
        }
        if (name == QLatin1String("protocol"))
            protocol = difference; // it moves the line setting: after all the others
        else
            result.writes.append(difference);
    }
    if (protocol)
        result.writes.append(*protocol);
    return result;
}

Plan plan(const QMap<QString, QString> &saved, const QMap<QString, QString> &now, DeviceVariant variant,
          double hoursSinceBackup)
{
    Rules rules;
    rules.variant = variant;
    rules.hoursSinceBackup = hoursSinceBackup;
    return plan(saved, now, rules);
}

QString line(const Difference &difference)
{
    return QStringLiteral("%1: %2 -> %3").arg(difference.key, difference.now, difference.saved);
}

} // namespace restoreplan
