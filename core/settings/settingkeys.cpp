/*
 * Turns setting names and values given as text into what the device may be sent. find() looks a
 * name up in the list all() builds from the write command table, and valueText() then checks a
 * value and returns it in the form to send, or a German reason. Whole numbers share one range
 * table, impulses and the meter reading have branches of their own. choices() reads the same table
 * and list, so what it offers is what valueText() accepts. The device variant plays no part in
 * valueText(); offeredOn() answers that separately.
 */
#include "settings/settingkeys.h"

#include "settings/numbertext.h"
#include "settings/writetable.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// Compared as exact text, so "0100" is refused although it is the same number as "100".
const QStringList impulseItems = {QStringLiteral("10"),  QStringLiteral("100"), QStringLiteral("200"),
                                  QStringLiteral("300"), QStringLiteral("400"), QStringLiteral("500"),
                                  QStringLiteral("600"), QStringLiteral("700"), QStringLiteral("800"),
                                  QStringLiteral("900"), QStringLiteral("1000")};

// The meter reading box's upper end.
const double meterMaximum = 9999999.9999;

// The keys whose value is a whole number in a range, as the window's spin boxes and lists offer it.
struct IntegerRange
{
    const char *key;
    int low;
    int high;
};
const IntegerRange integerRanges[] = {
    {"protocol", 0, 2}, {"address", 1, 255}, {"channel", 1, 9}, {"tx_power", 0, 3}, {"rx_gain", 0, 1},
};

const IntegerRange *integerRange(const SettingKey &key)
{
    for (const IntegerRange &range : integerRanges) {
        if (key.name() == QLatin1String(range.key))
            return &range;
    }
    return nullptr;
}

// A range wider than this is left to the user to type (address 1-255).
const int listedRangeWidth = 16;

// Both ends belong to the range. The number is printed afresh, so the device gets one spelling
// whatever form plainNumber() let through.
std::optional<QString> integerIn(const QString &value, int low, int high, QString *error)
{
    const std::optional<int> number = plainNumber(value);
    if (number && *number >= low && *number <= high)
        return QString::number(*number);
    *error = QStringLiteral("ganze Zahl von %1 bis %2 erwartet, nicht „%3“").arg(low).arg(high).arg(value);
    return std::nullopt;
}

} // namespace

// Needs a command that is not null, so a name listed in all() must also stand in writeCommands.
QString SettingKey::name() const
{
    return QString::fromLatin1(command->name);
}

namespace settingkeys {

const QList<SettingKey> &all()
{
    const auto key = [](const char *name, bool radio, bool onWs) {
        return SettingKey{findWriteCommandByName(QLatin1String(name)), radio, onWs};
    };
    // Built on the first call and constant from then on, which is why find() can return pointers
    // into it.
    static const QList<SettingKey> keys = {
        key("protocol", false, true), key("impulses", false, false), key("meter_reading", false, false),
        key("address", true, true),   key("channel", true, true),    key("tx_power", true, true),
        key("rx_gain", true, true),
    };
    return keys;
}

const SettingKey *find(const QString &name)
{
    for (const SettingKey &key : all()) {
        if (key.name() == name)
            return &key;
    }
    return nullptr;
}

std::optional<QString> valueText(const SettingKey &key, const QString &value, QString *error)
{
    if (const IntegerRange *range = integerRange(key))
        return integerIn(value, range->low, range->high, error);
    if (key.name() == QLatin1String("impulses")) {
        if (impulseItems.contains(value))
            return value;
        *error = QStringLiteral("einer der Werte %1 erwartet, nicht „%2“")
                     .arg(impulseItems.join(QStringLiteral(", ")), value);
        return std::nullopt;
    }
    if (key.name() == QLatin1String("meter_reading")) {
        // Plain decimals only: no sign, exponent, nan or inf slips through to the device.
        static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,7}(\\.[0-9]+)?$"));
        // "12.5" passes and is sent as "12.5000". The pattern limits only the digits before the
        // point: "9999999.99995" matches it too and is refused by the comparison with the maximum.
        if (decimal.match(value).hasMatch()) {
            const double number = value.toDouble();
            if (number <= meterMaximum)
                return QString::number(number, 'f', 4);
        }
        *error = QStringLiteral("Zahl von 0 bis %1 erwartet, nicht „%2“")
                     .arg(QString::number(meterMaximum, 'f', 4), value);
        return std::nullopt;
    }
    *error = QStringLiteral("unbekannter Schlüssel „%1“").arg(key.name());
    return std::nullopt;
}

QStringList choices(const SettingKey &key)
{
    if (key.name() == QLatin1String("impulses"))
        return impulseItems;
    QStringList values;
    const IntegerRange *range = integerRange(key);
    // Channel 1-9 has a width of 8 and is listed in full; address 1-255 has 254 and stays empty.
    if (range && range->high - range->low < listedRangeWidth) {
        for (int value = range->low; value <= range->high; ++value)
            values << QString::number(value);
    }
    return values;
}

bool offeredOn(const SettingKey &key, DeviceVariant variant)
{
    switch (variant) {
    case DeviceVariant::WS:
        return key.onWs;
    case DeviceVariant::W:
        return true;
    case DeviceVariant::Basic:
        // Leaves the switch for the last return, which keeps only the settings without radio.
        break;
    }
    return !key.radio;
}

} // namespace settingkeys
