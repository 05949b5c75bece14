/*
 * Stores a device's settings as a JSON file and reads such files back as texts the restore plan
 * can compare. For saving, checkWritable tests the place, freePathFor picks the name, objectFor
 * builds the object and write stores it. For restoring, list or read yields a Backup, and
 * hoursSince gives its age. The path functions share namesFolder, so they agree on whether a place
 * is a folder or a single file. Times are written in UTC, both in the name and in the object.
 */
#include "settingsbackup.h"

#include "flashjob/privatefile.h"
#include "settings/readoutjson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>

namespace {

// The quoted T and Z are plain characters to Qt, so parsing with this format does not by itself
// yield a UTC time; savedTime sets that afterwards. The fixed width makes one device's file names
// sort by time.
const QString timeInName = QStringLiteral("yyyyMMdd'T'HHmmss'Z'");
const QString savedKey = QStringLiteral("saved");
const QString isoUtc = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");

// The settings as texts in the form the device sends them: integers plain, the decimals with four places. A
// fraction where an integer belongs stays as it is, so that the plan's checks name it instead of a 0.
QString valueText(const QString &key, const QJsonValue &value)
{
    // JSON numbers drop trailing zeros, so 4711.252 has to become "4711.2520" again.
    if (key == QLatin1String("meter_reading") || key == QLatin1String("flow"))
        return QString::number(value.toDouble(), 'f', 4);
    const double number = value.toDouble();
    // The bound keeps the cast within the range of qint64. 12.0 becomes "12", while 2.5 goes on to
    // the last return, where 17 digits are enough to keep the exact double.
    if (number == std::floor(number) && std::fabs(number) < 1e15)
        return QString::number(qint64(number));
    return QString::number(number, 'g', 17);
}

QDateTime savedTime(const QJsonObject &object, const QFileInfo &file)
{
    // A missing or unreadable entry gives an invalid time, and the next source is tried: first the
    // file name, then the file's modification time.
    QDateTime time = QDateTime::fromString(object.value(savedKey).toString(), isoUtc);
    if (time.isValid()) {
        // This relabels the parsed clock time as UTC without shifting it; a conversion such as
        // toUTC() would move it by the local offset.
        time.setTimeSpec(Qt::UTC);
        return time;
    }
    // Backups of the first verified flash carry the time in their name only.
    static const QRegularExpression stamp(QStringLiteral("([0-9]{8}T[0-9]{6}Z)"));
    const QRegularExpressionMatch match = stamp.match(file.fileName());
    if (match.hasMatch()) {
        time = QDateTime::fromString(match.captured(1), timeInName);
        time.setTimeSpec(Qt::UTC);
        if (time.isValid())
            return time;
    }
    return file.lastModified().toUTC();
}

} // namespace

namespace settingsbackup {

QString defaultFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("veltrana-configtool/backups"));
}

bool namesFolder(const QString &place)
{
    // A folder that does not exist yet is recognised only by its trailing slash; without one the
    // place is taken as a file name.
    return place.endsWith(QLatin1Char('/')) || QFileInfo(place).isDir();
}

QString folderOf(const QString &place)
{
    if (place.isEmpty())
        return defaultFolder();
    if (namesFolder(place))
        return place;
    return QFileInfo(place).absolutePath();
}

QString pathFor(const QString &place, const QString &serial, const QString &port, const QDateTime &utc)
{
    if (!place.isEmpty() && !namesFolder(place))
        return place;
    // No colons: the name must also be valid on Windows and on a FAT stick.
    const QString who = serial.isEmpty() ? QFileInfo(port).fileName() : serial;
    // For serial AB12 this gives AB12-20261216T203000Z.json. A port path such as /dev/ttyUSB0 is
    // cut to its last part, since a slash would name a subfolder.
    const QString name = QStringLiteral("%1-%2.json").arg(who, utc.toUTC().toString(timeInName));
    return QDir(folderOf(place)).filePath(name);
}

QString freePathFor(const QString &place, const QString &serial, const QString &port, const QDateTime &utc)
{
    const QString first = pathFor(place, serial, port, utc);
    if (!place.isEmpty() && !namesFolder(place))
        return first;
    QString path = first;
    // Each try starts from the first name with its five characters ".json" cut off, so the
    // suffixes do not pile up: -2.json is followed by -3.json, not by -2-3.json.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = first.left(first.size() - 5) + QStringLiteral("-%1.json").arg(n);
    return path;
}

bool checkWritable(const QString &place, int deviceCount, QString *error)
{
    const QString shown = place.isEmpty() ? defaultFolder() : place;
    if (!place.isEmpty() && !namesFolder(place) && deviceCount > 1) {
        *error =
            QStringLiteral("--backup %1: eine Datei gilt nur für ein Gerät; für mehrere Geräte einen Ordner "
                           "angeben.")
                .arg(place);
        return false;
    }
    // Only the default folder is created. A failure to do so is not reported here because the
    // probe below meets the same problem and supplies the reason.
    const QString folder = folderOf(place);
    QString ignored;
    if (place.isEmpty())
        privatefile::makeFolder(folder, true, &ignored);
    // A file made and removed again: the only sure test (read-only mounts, ACLs).
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".veltrana-backup-XXXXXX")));
    if (!QFileInfo(folder).isDir() || !probe.open()) {
        *error = QStringLiteral("Sicherung %1: kann nicht geschrieben werden (%2).")
                     .arg(shown, QFileInfo(folder).isDir() ? probe.errorString()
                                                           : QStringLiteral("Ordner %1 fehlt").arg(folder));
        return false;
    }
    // The probe shows that the folder takes new files, but says nothing about the permissions of a
    // file that is already there.
    const QFileInfo file(place);
    if (!place.isEmpty() && !namesFolder(place) && file.exists() && !file.isWritable()) {
        *error = QStringLiteral("Sicherung %1: kann nicht geschrieben werden (schreibgeschützt).").arg(shown);
        return false;
    }
    return true;
}

bool objectFor(const QString &port, const QString &serial, const QString &firmware, const QString &variant,
               int protocol, const QMap<QString, QString> &values, const QDateTime &utc, QJsonObject *object,
               QString *error)
{
    // Built in a local object, so the caller's *object stays untouched when a value cannot be
    // converted.
    QJsonObject result;
    result.insert(QStringLiteral("firmware"), firmware);
    result.insert(QStringLiteral("variant"), variant);
    result.insert(QStringLiteral("protocol"), protocol);
    if (!readoutjson::valuesToJson(values, &result, error))
        return false;
    result.insert(QStringLiteral("port"), port);
    if (!serial.isEmpty())
        result.insert(QStringLiteral("serial"), serial);
    result.insert(savedKey, utc.toUTC().toString(isoUtc));
    *object = result;
    return true;
}

bool write(const QString &path, const QJsonObject &device, QString *error)
{
    QString reason;
    // The error text says that nothing was flashed, which holds only if the caller saves before
    // flashing and stops on false.
    if (privatefile::replace(path, QJsonDocument(device).toJson(QJsonDocument::Indented), &reason))
        return true;
    *error = QStringLiteral("Sicherung %1: kann nicht geschrieben werden (%2), nichts geflasht.")
                 .arg(path, reason);
    return false;
}

bool read(const QString &path, Backup *backup, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: kann nicht gelesen werden (%2).").arg(path, file.errorString());
        return false;
    }
    // At most 1 MiB is read. A longer file is cut off, no longer parses and gives an empty object,
    // which the next check turns away like any other foreign file.
    const QJsonObject object = QJsonDocument::fromJson(file.read(1 << 20)).object();
    if (!object.value(QStringLiteral("firmware")).isString() ||
        !object.value(QStringLiteral("protocol")).isDouble()) {
        *error = QStringLiteral("%1: keine Sicherung eines Veltrana-Geräts.").arg(path);
        return false;
    }
    Backup result;
    result.path = path;
    result.serial = object.value(QStringLiteral("serial")).toString();
    result.port = object.value(QStringLiteral("port")).toString();
    result.firmware = object.value(QStringLiteral("firmware")).toString();
    result.variant = object.value(QStringLiteral("variant")).toString();
    result.saved = savedTime(object, QFileInfo(file));
    // Numbers are taken as settings, protocol among them; texts such as port and serial are left
    // out. Keys that are no setting do no harm, since the plan looks up only the keys it knows.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.value().isDouble())
            result.values.insert(it.key(), valueText(it.key(), it.value()));
    }
    *backup = result;
    return true;
}

bool inFuture(const Backup &backup, const QDateTime &nowUtc)
{
    return backup.saved.isValid() && backup.saved > nowUtc;
}

double hoursSince(const Backup &backup, const QDateTime &nowUtc)
{
    // Whole seconds are counted, so 5400 s give 1.5 hours. An invalid time makes secsTo return 0,
    // which leaves the meter rule only its slack.
    return qMax<qint64>(0, backup.saved.secsTo(nowUtc)) / 3600.0;
}

QList<Backup> list(const QString &folder)
{
    QList<Backup> backups;
    for (const QFileInfo &file :
         QDir(folder).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Readable)) {
        Backup backup;
        QString ignored;
        if (read(file.filePath(), &backup, &ignored))
            backups << backup;
    }
    // Backups with the same time are ordered by path, so the result does not depend on the order
    // of the folder listing. The newest is last.
    std::stable_sort(backups.begin(), backups.end(), [](const Backup &a, const Backup &b) {
        return a.saved != b.saved ? a.saved < b.saved : a.path < b.path;
    });
    return backups;
}

} // namespace settingsbackup
