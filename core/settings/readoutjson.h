#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

namespace readoutjson {

// The readout's value texts as JSON numbers under their keys; a text that is no number is the device's
// fault and a German reason in *error.
bool valuesToJson(const QMap<QString, QString> &values, QJsonObject *object, QString *error);
// Lines for people: "Funk Kanal:          4" and so on, in the readout's order.
QString valuesToText(const QJsonObject &object);

} // namespace readoutjson
