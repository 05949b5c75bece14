/*
 * Works out which saved settings differ from the device's present ones and in what order to write
 * them back. plan() only compares and sorts; it writes nothing itself.
 */
#include "settingsrestore.h"

#include "settingkeys.h"

#include <optional>

namespace {

// The device's text in the form it would be written, so 12.5 and 0012.5000 compare equal.
QString writtenForm(const SettingKey &key, const QString &text)
{
    // Text that valueText() rejects is compared trimmed but otherwise unchanged, and the reason is
    // dropped.
    QString ignored;
    return settingkeys::valueText(key, text.trimmed(), &ignored).value_or(text.trimmed());
}

} // namespace

namespace settingsrestore {

Plan plan(const QMap<QString, QString> &saved, const QMap<QString, QString> &now, DeviceVariant variant)
{
    Plan result;
    std::optional<Difference> protocol;
    for (const SettingKey &key : settingkeys::all()) {
        const QString name = key.name();
        // A setting missing on either side is skipped, as there is nothing to compare.
        if (!settingkeys::offeredOn(key, variant) || !saved.contains(name) || !now.contains(name))
            continue;
        const Difference difference{name, writtenForm(key, now.value(name)),
                                    writtenForm(key, saved.value(name))};
        if (difference.now == difference.saved)
            continue;
        // A meter that has counted on is not turned back: now 120, saved 118 goes to kept, while
        // now 110 is written.
        if (name == QLatin1String("meter_reading") &&
            difference.now.toDouble() > difference.saved.toDouble()) {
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

// Shows the present value first, then the saved one that would replace it.
QString line(const Difference &difference)
{
    return QStringLiteral("%1: %2 -> %3").arg(difference.key, difference.now, difference.saved);
}

} // namespace settingsrestore
