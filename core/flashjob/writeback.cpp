/*
 * Brings a connected device back to the values of a backup and proves it by reading them again.
 * run reads the settings, lets the caller's check object, builds the plan and sends its writes one
 * by one, then plans once more against a second readout. The first failure ends the run with a
 * German reason in the outcome and ok still false. Writes already accepted are not undone; they
 * stay listed in written.
 */
#include "writeback.h"

#include "link/devicesession.h"
#include "logcategories.h"
#include "settings/readtable.h"
#include "settings/settingkeys.h"
#include "settings/writetable.h"

#include <QDateTime>
#include <QSerialPort>

namespace {

// No default case, so a compiler can warn when a new status is added. Accepted is listed only for
// completeness: run calls this for the other results.
QString writeError(WriteStatus status, const restoreplan::Difference &difference)
{
    const QString what = difference.key + QLatin1Char('=') + difference.saved;
    switch (status) {
    case WriteStatus::Refused:
        return QStringLiteral("%1: vom Gerät abgelehnt (VALUE_NOT_VALID)").arg(what);
    case WriteStatus::NoReply:
        return QStringLiteral("%1: keine Antwort (NO REPLY/TIMEOUT)").arg(what);
    case WriteStatus::UnknownKey:
    case WriteStatus::Accepted:
        break;
    }
    return QStringLiteral("%1: unbekannter Schlüssel „%2“, nichts gesendet").arg(what, difference.key);
}

} // namespace

namespace writeback {

bool readValues(DeviceSession &session, QMap<QString, QString> *values, QString *error)
{
    const ReadoutResult result = session.readSettings();
    if (!result.complete) {
        // The row number is checked before it indexes the table; outside it the name in the
        // message stays empty.
        const QString row = result.failedRow >= 0 && result.failedRow < readRowCount
                                ? QString::fromLatin1(readRows[result.failedRow].name)
                                : QString();
        *error = QStringLiteral("Fehler! Einstellungen konnten nicht erfolgreich gelesen werden! (%1: keine "
                                "Antwort)")
                     .arg(row);
        return false;
    }
    for (const ReadValue &value : result.values)
        values->insert(value.name, value.text);
    return true;
}

Outcome run(DeviceSession &session, const settingsbackup::Backup &backup, bool dryRun,
            double hoursSinceBackup, const Hooks &hooks)
{
    Outcome outcome;
    QMap<QString, QString> now;
    if (!readValues(session, &now, &outcome.error))
        return outcome;
    if (hooks.check && !hooks.check(now, &outcome.error))
        return outcome;
    const double hours = qMax(0.0, hoursSinceBackup);
    const restoreplan::Plan plan = restoreplan::plan(backup.values, now, session.variant(), hours);
    if (!plan.refused.isEmpty()) {
        outcome.error = restoreplan::refusalText(plan.refused) + QStringLiteral("; nichts geschrieben");
        return outcome;
    }
    outcome.writes = plan.writes;
    outcome.kept = plan.kept;
    // A dry run is ok but counts as verified only when the device already needs no write.
    if (dryRun || plan.writes.isEmpty()) {
        outcome.ok = true;
        outcome.verified = plan.writes.isEmpty();
        return outcome;
    }
    for (const restoreplan::Difference &difference : plan.writes) {
        // Asked before each write, so a stop never cuts into an exchange but can leave the device
        // with part of the plan.
        if (hooks.stop && hooks.stop()) {
            outcome.error = QStringLiteral("abgebrochen, der Port ist freigegeben");
            return outcome;
        }
        // The plan carries the settings name, while the device is addressed by the key of the
        // command behind it.
        const SettingKey *key = settingkeys::find(difference.key);
        const WriteStatus status =
            session.writeSetting(QString::fromLatin1(key->command->key), difference.saved);
        if (status != WriteStatus::Accepted) {
            outcome.error = writeError(status, difference);
            return outcome;
        }
        qCInfo(lcFlashJob).noquote() << session.port().portName()
                                     << "written back:" << restoreplan::line(difference);
        outcome.written << difference;
        if (hooks.written)
            hooks.written(difference);
    }
    // What the device holds now must be what was planned: only then is the backup's work done.
    QMap<QString, QString> after;
    if (!readValues(session, &after, &outcome.error))
        return outcome;
    // The same rules judge the second readout, so a meter that runs on is no failure: 4711.2520
    // written and 4711.3000 read back is within the slack and lands in kept, not in writes.
    const restoreplan::Plan left = restoreplan::plan(backup.values, after, session.variant(), hours);
    if (!left.writes.isEmpty()) {
        outcome.error = QStringLiteral("Wert nach dem Zurückschreiben nicht übernommen: %1")
                            .arg(restoreplan::line(left.writes.first()));
        return outcome;
    }
    outcome.ok = true;
    outcome.verified = true;
    return outcome;
}

} // namespace writeback
