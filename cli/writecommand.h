#pragma once

#include "clidevice.h"
#include "clioptions.h"
#include "deviceresult.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace writecommand {

// Writes checked value texts in the order given; stops at the first refusal or silence and says which key
// failed and why. Lines for people go to result->text, each accepted KEY=VALUE to result->changes.
bool writeAll(CliDevice &device, const QList<QPair<QString, QString>> &assignments, DeviceResult *result);

// write: connect, make sure the variant has every key, then writeAll.
DeviceResult write(const QString &port, const QList<QPair<QString, QString>> &assignments);
// write as a per-device job of the command table.
DeviceResult job(const CliOptions &options, const QString &port);

// The command: every port at once, then the results printed.
int run(const CliOptions &options, const QStringList &ports);

} // namespace writecommand
