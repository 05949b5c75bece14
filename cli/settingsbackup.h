#pragma once

#include "clioptions.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// Where flash saves a device's settings before it touches the firmware, and the saving itself. The file is
// what read --output writes for one device, so apply takes it back.
namespace settingsbackup {

// The user's data folder: .../veltrana-configtool/backups
QString defaultFolder();
// The file for one device: --backup FILE as given, else <serial>-<UTC time>.json in --backup's folder or the
// default one. Without a serial the port name stands for it.
QString pathFor(const CliOptions &options, const QString &serial, const QString &port, const QDateTime &utc);
// Before any device is touched: the folder exists (the default one is made) and takes a new file; a FILE is
// for one device only. A German reason in *error otherwise.
bool checkWritable(const CliOptions &options, int deviceCount, QString *error);
// The device's object, "port" included, as indented JSON; replaced as a whole or not at all.
bool write(const QString &path, const QJsonObject &device, QString *error);

} // namespace settingsbackup
