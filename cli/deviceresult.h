#pragma once

#include <QJsonObject>
#include <QString>

// What one command did on one device.
struct DeviceResult
{
    QString port;
    bool ok = false;
    QString text;     // lines for people, printed as they are
    QJsonObject json; // the device's object for --json
    QString error;    // the German reason when !ok, one line
};
