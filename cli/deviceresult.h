#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// What one command did on one device.
struct DeviceResult
{
    QString port;
    bool ok = false;
    QString text;     // lines for people, printed as they are
    QJsonObject json; // the device's object for --json
    QString error;    // the German reason when !ok, one line

    // For reports and error lines: who the device was and what changed on it.
    QString serial;         // the adapter's USB serial number, empty when unknown
    QString variant;        // "W", "WS", "basic"; empty when the device never answered
    QString firmwareBefore; // the version found first (flash: before the transfer)
    QString firmwareAfter;  // flash: the version the device restarted with
    QStringList changes;    // values written, "key: old -> new", in the order written
    QString backup;         // flash: where the settings were saved first
    qint64 durationMs = 0;
};
