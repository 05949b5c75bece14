#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

// A device's settings saved before its firmware is touched: where the file goes and what it holds. The file
// is what `read --output` writes for one device (so `apply` takes it back), with the time it was saved.
namespace settingsbackup {

// One backup as read back.
struct Backup
{
    QString path;
    QString serial;   // the adapter's serial number; empty for a device found by its port only
    QString port;     // the port it was read on
    QString firmware; // the version before the flash
    QString variant;
    QDateTime saved;               // UTC
    QMap<QString, QString> values; // the settings by key, as the device sends them ("12", "4711.2520")
};

// The user's data folder: .../veltrana-configtool/backups
QString defaultFolder();
// Whether a --backup place names a folder (a file per device inside): a trailing slash or an existing folder.
bool namesFolder(const QString &place);
// The folder a place puts its files in: the default folder for an empty place.
QString folderOf(const QString &place);
// The file for one device: a FILE place as given, else <serial>-<UTC time>.json in the place's folder.
// Without a serial the port name stands for it.
QString pathFor(const QString &place, const QString &serial, const QString &port, const QDateTime &utc);
// A path for a new backup of the device that names no existing file: pathFor's, else with "-2", "-3" ...
// before
// ".json". A FILE place is returned as it is (checkBackupPlace guards it).
QString freePathFor(const QString &place, const QString &serial, const QString &port, const QDateTime &utc);
// Before any device is touched: the folder exists (the default one is made, 0700) and takes a new file; a
// FILE is for one device only. A German reason in *error otherwise.
bool checkWritable(const QString &place, int deviceCount, QString *error);

// The object saved for a device: its identity, the settings as JSON numbers and the time.
bool objectFor(const QString &port, const QString &serial, const QString &firmware, const QString &variant,
               int protocol, const QMap<QString, QString> &values, const QDateTime &utc, QJsonObject *object,
               QString *error);
// Saved as indented JSON, 0600, replaced as a whole or not at all.
bool write(const QString &path, const QJsonObject &device, QString *error);
// A file that is no backup (no JSON object, no firmware and protocol) is false with a German reason.
bool read(const QString &path, Backup *backup, QString *error);
// Whether the backup's time lies ahead of `nowUtc` (a clock that was wrong when it was saved, or is now).
bool inFuture(const Backup &backup, const QDateTime &nowUtc);
// The hours from the backup's time to `nowUtc`; a backup dated in the future counts as 0.
double hoursSince(const Backup &backup, const QDateTime &nowUtc);
// Every backup in the folder, oldest first; other files are passed over.
QList<Backup> list(const QString &folder);

} // namespace settingsbackup
