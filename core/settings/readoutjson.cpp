/*
 * Converts a readout's texts to JSON numbers and formats a JSON object as aligned lines with
 * German labels. Both directions share the fields table, which tells by key whether a value is
 * decimal and sets the order of the printed lines.
 */
#include "settings/readoutjson.h"

#include <QRegularExpression>

namespace {

struct Field
{
    const char *key;
    const char *label;
    bool decimal; // a number with a point, else an integer
};

// In the readout's order.
const Field fields[] = {
    {"firmware", "Firmware", false},
    {"variant", "Variante", false},
    {"protocol", "Protokoll", false},
    {"impulses", "Impulse pro m3", false},
    {"meter_reading", "Zählerstand (m3)", true},
    {"flow", "Durchfluss (m3/h)", true},
    {"address", "Geräteadresse", false},
    {"channel", "Funk Kanal", false},
    {"tx_power", "Funk Sendeleistung", false},
    {"rx_gain", "Funk Rx Gain", false},
};

// Strings pass through unchanged; a decimal gets four places, so 12.5 shows as "12.5000".
QString shown(const QJsonValue &value, bool decimal)
{
    if (value.isString())
        return value.toString();
    if (decimal)
        return QString::number(value.toDouble(), 'f', 4);
    return QString::number(value.toInt());
}

} // namespace

namespace readoutjson {

bool valuesToJson(const QMap<QString, QString> &values, QJsonObject *object, QString *error)
{
    // At most nine digits keep toInt() within a 32-bit int, 999999999 being below 2147483647.
    static const QRegularExpression integer(QStringLiteral("^-?[0-9]{1,9}$"));
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,12}(\\.[0-9]{1,12})?$"));
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString text = it.value().trimmed();
        // A key without a table entry is held to the integer pattern.
        bool isDecimal = false;
        for (const Field &field : fields) {
            if (it.key() == QLatin1String(field.key))
                isDecimal = field.decimal;
        }
        // "12.5" passes for flow but fails for channel. Entries are handled in key order, and
        // those before a bad one are already in object when false is returned.
        if (isDecimal ? !decimal.match(text).hasMatch() : !integer.match(text).hasMatch()) {
            *error = QStringLiteral("%1: das Gerät meldet „%2“, keine Zahl").arg(it.key(), it.value());
            return false;
        }
        if (isDecimal)
            object->insert(it.key(), text.toDouble());
        else
            object->insert(it.key(), text.toInt());
    }
    return true;
}

QString valuesToText(const QJsonObject &object)
{
    QString text;
    for (const Field &field : fields) {
        // Label and colon are padded to 20 characters: "Zählerstand (m3):" has 17 and gets three
        // blanks, plus the one before the value. Decoding the label as UTF-8 makes the umlaut
        // count as one character.
        const QString key = QLatin1String(field.key);
        if (object.contains(key))
            text += QStringLiteral("%1 %2\n")
                        .arg(QString::fromUtf8(field.label) + QLatin1Char(':'), -20)
                        .arg(shown(object.value(key), field.decimal));
    }
    return text;
}

} // namespace readoutjson
