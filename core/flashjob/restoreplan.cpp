#include "restoreplan.h"

#include "settings/settingkeys.h"

#include <optional>

namespace {

// The device's text in the form it would be written, so 12.5 and 0012.5000 compare equal.
QString writtenForm(const SettingKey &key, const QString &text)
{
    QString ignored;
    return settingkeys::valueText(key, text.trimmed(), &ignored).value_or(text.trimmed());
}

} // namespace

namespace restoreplan {

bool meterReadingPlausible(double saved, double now, double hours)
{
    return now >= saved && now - saved <= maxFlowPerHour * qMax(0.0, hours) + meterSlack;
}

Plan plan(const QMap<QString, QString> &saved, const QMap<QString, QString> &now, DeviceVariant variant,
          double hoursSinceBackup)
{
    Plan result;
    std::optional<Difference> protocol;
    for (const SettingKey &key : settingkeys::all()) {
        const QString name = key.name();
        if (!settingkeys::offeredOn(key, variant) || !saved.contains(name) || !now.contains(name))
            continue;
        const Difference difference{name, writtenForm(key, now.value(name)),
                                    writtenForm(key, saved.value(name))};
        if (difference.now == difference.saved)
            continue;
        if (name == QLatin1String("meter_reading") &&
            meterReadingPlausible(difference.saved.toDouble(), difference.now.toDouble(), hoursSinceBackup)) {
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

QString line(const Difference &difference)
{
    return QStringLiteral("%1: %2 -> %3").arg(difference.key, difference.now, difference.saved);
}

} // namespace restoreplan
