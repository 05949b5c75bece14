/*
 * Puts saved settings back on devices and lists the backups there are. run() turns ports into
 * adapter serials, has checkBeforeRestore() try the choice of a backup for each of them, and
 * starts the jobs only when every choice succeeds. Each job() call then runs one RestoreJob and
 * translates its RestoreResult into the text, JSON and change lines of a DeviceResult. list()
 * stands apart: it touches no device and prints either a table or a JSON array.
 */
#include "restorecommand.h"

#include "clioutput.h"
#include "devicerunner.h"
#include "flashjob/flashjournal.h"
#include "flashjob/restorejob.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

namespace {

// Shared by the check and the job, so both choose a backup under the same options; a new option
// that affects the choice belongs here, or the two could disagree. The check passes no port, since
// it works from the serial.
RestoreSettings settingsFor(const CliOptions &options, const QString &port, const QString &serial)
{
    RestoreSettings settings;
    settings.port = port;
    settings.serial = serial;
    settings.from = options.from;
    settings.dryRun = options.dryRun;
    settings.discardPending = options.discardPending;
    settings.otherDevice = options.otherDevice;
    return settings;
}

// Each entry ends with a newline and an empty list gives empty text, so callers test the list
// before they print a heading over it.
QString lines(const QList<restoreplan::Difference> &differences)
{
    QString text;
    for (const restoreplan::Difference &difference : differences)
        text += restoreplan::line(difference) + QLatin1Char('\n');
    return text;
}

} // namespace

namespace restorecommand {

// Stops at the first serial whose choice fails. The backup and pending flag filled in here are
// dropped; only whether a choice is possible counts.
int checkBeforeRestore(const CliOptions &options, const QStringList &serials)
{
    for (const QString &serial : serials) {
        settingsbackup::Backup backup;
        bool pending = false;
        QString error;
        if (!RestoreJob::chooseBackup(settingsFor(options, QString(), serial), serial, &backup, &pending,
                                      &error)) {
            // The hint makes sense only if an unfinished flash is on record for this serial and
            // the user has not already asked to discard it.
            if (!options.discardPending && FlashJournal().pending(serial))
                error += clioutput::discardHint();
            return clioutput::printUsageError(QStringLiteral("restore: %1").arg(error));
        }
    }
    return clioutput::Success;
}

int list(const CliOptions &options)
{
    QStringList pending;
    // value(0) gives an empty string when no serial was named, where at(0) would be out of range.
    const QString serial = options.serials.value(0);
    const QList<settingsbackup::Backup> backups = knownBackups(QString(), QString(), serial, &pending);
    QJsonArray array;
    QString text;
    for (const settingsbackup::Backup &backup : backups) {
        // Paths are compared as text, so the backup's path is made absolute first; a relative
        // spelling of the same file would not match.
        const bool open = pending.contains(QFileInfo(backup.path).absoluteFilePath());
        const QString meter = backup.values.value(QStringLiteral("meter_reading"), QStringLiteral("-"));
        const QString time = backup.saved.toString(Qt::ISODate);
        QJsonObject object;
        object.insert(QStringLiteral("time"), time);
        object.insert(QStringLiteral("serial"), backup.serial);
        object.insert(QStringLiteral("firmware"), backup.firmware);
        if (backup.values.contains(QStringLiteral("meter_reading")))
            object.insert(QStringLiteral("meter_reading"), meter.toDouble());
        object.insert(QStringLiteral("pending"), open);
        const bool ahead = settingsbackup::inFuture(backup, QDateTime::currentDateTimeUtc());
        object.insert(QStringLiteral("in_future"), ahead);
        object.insert(QStringLiteral("path"), backup.path);
        array.append(object);
        // One arg() call with all six values fills the places in a single pass, so a "%1" inside a
        // path stays as it is; chained calls would replace it.
        text += QStringLiteral("%1  %2  %3  %4  %5  %6\n")
                    .arg(ahead ? time + QStringLiteral(" (Zukunft)") : time,
                         backup.serial.isEmpty() ? backup.port : backup.serial, backup.firmware, meter,
                         open ? QStringLiteral("offen") : QStringLiteral("-"), backup.path);
    }
    // Tested before the empty case, so a script gets an empty array and not the German sentence
    // when there are no backups.
    if (options.json) {
        std::fputs(QJsonDocument(array).toJson(QJsonDocument::Indented).constData(), stdout);
    } else if (backups.isEmpty()) {
        std::fputs(QStringLiteral("Keine Sicherungen gefunden.\n").toUtf8().constData(), stdout);
    } else {
        std::fputs(QStringLiteral("Zeit (UTC)  Seriennummer  Firmware  Zählerstand  offen  Datei\n")
                       .toUtf8()
                       .constData(),
                   stdout);
        std::fputs(text.toUtf8().constData(), stdout);
    }
    return clioutput::Success;
}

// Copies what the restore reported even when it failed, so the backup used and any settings
// already written still reach the user. The text is built in the order it is printed.
DeviceResult job(const CliOptions &options, const QString &port)
{
    DeviceResult result;
    result.port = port;
    result.serial = devicerunner::serialOf(port);
    RestoreJob restore(settingsFor(options, port, result.serial));
    const RestoreResult done = restore.run();
    result.ok = done.ok;
    result.error = done.error;
    if (done.otherDevice)
        result.error += clioutput::discardHint();
    if (done.pendingDiscarded)
        result.text += clioutput::pendingDiscardedLine();
    if (done.backupInFuture)
        result.text += clioutput::backupInFutureLine(done.backup);
    result.variant = done.variant;
    result.firmwareBefore = done.firmware;
    result.backup = done.backup;
    if (!done.backup.isEmpty())
        result.text += QStringLiteral("Sicherung: %1%2\n")
                           .arg(done.backup, done.backupWasPending ? QStringLiteral(" (offen)") : QString());
    // Meter differences the job left alone get their own lines and never enter the change lists
    // below.
    for (const restoreplan::Difference &grown : done.kept)
        result.text +=
            QStringLiteral("Zählerstand weitergezählt, bleibt: %1\n").arg(restoreplan::line(grown));
    // A dry run shows the planned writes, a real run the completed ones. The last branch needs
    // done.ok: a failed job that wrote nothing must not claim that the settings match.
    if (options.dryRun && !done.writes.isEmpty())
        result.text +=
            QStringLiteral("Abweichungen (--dry-run, nicht zurückgeschrieben):\n") + lines(done.writes);
    else if (!done.written.isEmpty())
        result.text += QStringLiteral("Einstellungen zurückgeschrieben:\n") + lines(done.written);
    else if (done.ok)
        result.text += QStringLiteral("Einstellungen wie gesichert, nichts zurückgeschrieben.\n");
    if (!done.pendingLeft.isEmpty())
        result.text += QStringLiteral("Offener Eintrag bleibt offen: er nennt eine andere Sicherung (%1).\n")
                           .arg(done.pendingLeft);
    // Filled from completed writes alone, in a dry run too, unlike the JSON list below.
    for (const restoreplan::Difference &difference : done.written)
        result.changes << restoreplan::line(difference);
    QJsonArray differences;
    // The JSON "changes" are planned writes in a dry run and completed ones otherwise, so a reader
    // has to look at "dry_run" to tell them apart.
    for (const restoreplan::Difference &difference : options.dryRun ? done.writes : done.written)
        differences.append(restoreplan::line(difference));
    result.json.insert(QStringLiteral("backup"), done.backup);
    result.json.insert(QStringLiteral("pending"), done.backupWasPending);
    result.json.insert(QStringLiteral("dry_run"), options.dryRun);
    result.json.insert(QStringLiteral("changes"), differences);
    result.json.insert(QStringLiteral("firmware"), done.firmware);
    result.json.insert(QStringLiteral("variant"), done.variant);
    return result;
}

int run(const CliOptions &options, const QStringList &ports)
{
    QStringList serials;
    for (const QString &port : ports)
        serials << devicerunner::serialOf(port);
    // All serials are checked before the first job: with three ports and no backup for the second,
    // the first device is left alone too.
    if (const int status = checkBeforeRestore(options, serials); status != clioutput::Success)
        return status;
    // The lambda holds options by reference, so it must not be kept beyond this call.
    return clioutput::print(
        devicerunner::runAll(ports, [&options](const QString &port) { return job(options, port); }),
        options.json, options.manyDevices());
}

} // namespace restorecommand
