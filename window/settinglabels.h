#pragma once

#include <QMap>
#include <QString>

// A setting's name as the window's form calls it, for the lists and tables of the backup dialogs; the key
// itself when the form has no such field.
inline QString settingLabel(const QString &key)
{
    static const QMap<QString, QString> labels = {
        {QStringLiteral("protocol"), QStringLiteral("Protokoll")},
        {QStringLiteral("impulses"), QStringLiteral("Impulse pro m3")},
        {QStringLiteral("meter_reading"), QStringLiteral("Zählerstand")},
        {QStringLiteral("address"), QStringLiteral("Geräteadresse")},
        {QStringLiteral("channel"), QStringLiteral("Funk Kanal")},
        {QStringLiteral("tx_power"), QStringLiteral("Funk Sendeleistung")},
        {QStringLiteral("rx_gain"), QStringLiteral("Funk Rx Gain")},
    };
    return labels.value(key, key);
}
