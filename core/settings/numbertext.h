#pragma once

#include <QRegularExpression>
#include <QString>

#include <optional>

// The one rule for a number a person types (an option's value, a setting's value): plain decimal digits, one
// to nine of them, no sign, no blanks, no exponent. std::nullopt for anything else.
inline std::optional<int> plainNumber(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    return text.toInt();
}
