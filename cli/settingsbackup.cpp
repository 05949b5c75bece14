/*
 * Decides where a device's settings are saved before a flash, tests that place, and writes the
 * file. One distinction drives both pathFor() and checkWritable(): whether --backup means a folder
 * or a single file. checkWritable() comes first, as it creates the default folder; write() creates
 * none.
 */
#include "settingsbackup.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace {

// A folder given with --backup, or one that already is a folder: a file per device inside.
bool namesFolder(const QString &backup)
{
    // A trailing slash means a folder even if none exists yet, so a missing one is reported as
    // such and not taken for a file name.
    return backup.endsWith(QLatin1Char('/')) || QFileInfo(backup).isDir();
}

// The folder that must take a new file; for a single FILE that is its parent, made absolute, so a
// bare name gives the current directory.
QString folderOf(const CliOptions &options)
{
    if (options.backup.isEmpty())
        return settingsbackup::defaultFolder();
    if (namesFolder(options.backup))
        return options.backup;
    return QFileInfo(options.backup).absolutePath();
}

} // namespace

namespace settingsbackup {

QString defaultFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("veltrana-configtool/backups"));
}

QString pathFor(const CliOptions &options, const QString &serial, const QString &port, const QDateTime &utc)
{
    // A named file is used for whatever serial and time come in, which is why checkWritable()
    // refuses it for more than one device.
    if (!options.backup.isEmpty() && !namesFolder(options.backup))
        return options.backup;
    // No colons: the name must also be valid on Windows and on a FAT stick.
    const QString who = serial.isEmpty() ? QFileInfo(port).fileName() : serial;
    // A time of 14:07:09 UTC ends the name in T140709Z; with fixed widths, one device's files sort
    // by age.
    const QString name =
        QStringLiteral("%1-%2.json").arg(who, utc.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")));
    return QDir(folderOf(options)).filePath(name);
}

bool checkWritable(const CliOptions &options, int deviceCount, QString *error)
{
    const QString shown = options.backup.isEmpty() ? defaultFolder() : options.backup;
    if (!options.backup.isEmpty() && !namesFolder(options.backup) && deviceCount > 1) {
        *error =
            QStringLiteral("--backup %1: eine Datei gilt nur für ein Gerät; für mehrere Geräte einen Ordner "
                           "angeben.")
                .arg(options.backup);
        return false;
    }
    const QString folder = folderOf(options);
    // Only the default folder is made. A missing folder the user named is an error, perhaps a typo
    // or an unmounted drive. A failed mkpath() shows up in the probe below.
    if (options.backup.isEmpty())
        QDir().mkpath(folder);
    // A file made and removed again: the only sure test (read-only mounts, ACLs).
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".veltrana-backup-XXXXXX")));
    if (!QFileInfo(folder).isDir() || !probe.open()) {
        *error = QStringLiteral("Sicherung %1: kann nicht geschrieben werden (%2).")
                     .arg(shown, QFileInfo(folder).isDir() ? probe.errorString()
                                                           : QStringLiteral("Ordner %1 fehlt").arg(folder));
        return false;
    }
    // The probe proves only that new files can be made; an existing write-protected target needs
    // its own test.
    const QFileInfo file(options.backup);
    if (!options.backup.isEmpty() && !namesFolder(options.backup) && file.exists() && !file.isWritable()) {
        *error = QStringLiteral("Sicherung %1: kann nicht geschrieben werden (schreibgeschützt).").arg(shown);
        return false;
    }
    return true;
}

// QSaveFile writes to a temporary file until commit(), so after a short write the earlier file
// stays intact. The error text says nothing was flashed, so callers must save before flashing and
// stop on false.
bool write(const QString &path, const QJsonObject &device, QString *error)
{
    QSaveFile file(path);
    const QByteArray document = QJsonDocument(device).toJson(QJsonDocument::Indented);
    if (file.open(QIODevice::WriteOnly) && file.write(document) == document.size() && file.commit())
        return true;
    *error = QStringLiteral("Sicherung %1: kann nicht geschrieben werden (%2), nichts geflasht.")
                 .arg(path, file.errorString());
    return false;
}

} // namespace settingsbackup
