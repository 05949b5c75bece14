#pragma once

#include "link/devicevariant.h"

#include <QList>
#include <QMap>
#include <QString>

// What a flash changed in a device's settings, and what goes back: the values of the backup that differ
// from the device's values now, in the form they are written.
namespace settingsrestore {

struct Difference
{
    QString key;
    QString now;   // the device's value after the flash
    QString saved; // the backup's value, the one to write back
};

struct Plan
{
    QList<Difference> writes; // in the order to write them, the protocol last
    QList<Difference> kept;   // meter readings that grew: the device counted on, its value stays
};

// `saved` and `now` by JSON key as the device sent them (CliDevice::readSettings). Only the settings the
// variant has; a meter reading only when it went down.
Plan plan(const QMap<QString, QString> &saved, const QMap<QString, QString> &now, DeviceVariant variant);

// "key: old -> new"
QString line(const Difference &difference);

} // namespace settingsrestore
