/*
 * Turns a JSON settings file into checked value texts per port, compares them with what the device
 * holds and writes only the differences. load() picks the object for a port and has wantedOf()
 * check it; apply() then connects, reads, plans and writes in that order and returns at the first
 * failure. run() loads for its whole port list before it starts a device, job() loads for its one
 * port, and check() loads for none.
 */
#include "applycommand.h"

#include "clidevice.h"
#include "clioutput.h"
#include "devicerunner.h"
#include "flashjob/restoreplan.h"
#include "settings/settingkeys.h"
#include "writecommand.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Keys that read writes but that are no settings.
const QStringList informational = {QStringLiteral("port"), QStringLiteral("serial"),
                                   QStringLiteral("firmware"), QStringLiteral("variant"),
                                   QStringLiteral("flow")};

// 1048576 bytes. load() compares the size before it opens the file, so a larger one is never read
// into memory.
constexpr qint64 maxFileBytes = 1 << 20;

bool wantedOf(const QJsonObject &object, applycommand::Wanted *wanted, QString *error)
{
    // Asked before the loop, so the message names the port instead of judging the entry key by
    // key.
    if (object.contains(QStringLiteral("error"))) {
        *error = QStringLiteral("der Eintrag für %1 ist ein Lesefehler, keine Einstellungen")
                     .arg(object.value(QStringLiteral("port")).toString());
        return false;
    }
    // The first bad key ends the check. *wanted may then hold the keys before it, but load() drops
    // that map.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (informational.contains(it.key()))
            continue;
        const SettingKey *key = settingkeys::find(it.key());
        if (!key) {
            *error = QStringLiteral("unbekannter Schlüssel „%1“").arg(it.key());
            return false;
        }
        // A number in quotes, such as "5", is refused too.
        if (!it.value().isDouble()) {
            *error = QStringLiteral("%1: Zahl erwartet").arg(it.key());
            return false;
        }
        const double number = it.value().toDouble();
        // 12.5 as a meter reading becomes "12.5000". Other numbers get up to 17 significant
        // digits, enough for a double to keep its exact value: 5 stays "5", and a stray fraction
        // reaches valueText() instead of being rounded away here.
        const QString text = key->name() == QLatin1String("meter_reading") ? QString::number(number, 'f', 4)
                                                                           : QString::number(number, 'g', 17);
        QString reason;
        const auto valueText = settingkeys::valueText(*key, text, &reason);
        if (!valueText) {
            *error = QStringLiteral("%1: %2").arg(it.key(), reason);
            return false;
        }
        wanted->insert(key->name(), *valueText);
    }
    return true;
}

} // namespace

namespace applycommand {

bool load(const QString &path, const QStringList &ports, QMap<QString, Wanted> *perPort, QString *error)
{
    QFile file(path);
    // The order matters: a directory or missing path fails at isFile(), and open() is tried only
    // after the size has passed.
    if (!QFileInfo(path).isFile() || QFileInfo(path).size() > maxFileBytes ||
        !file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: keine lesbare Einstellungsdatei").arg(path);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (document.isNull()) {
        *error = QStringLiteral("%1: kein JSON (%2 bei Zeichen %3)")
                     .arg(path, parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    // With an empty port list the loop does nothing and load() has tested only that the file is
    // readable JSON; check() relies on that.
    for (const QString &port : ports) {
        QJsonObject object;
        if (document.isObject()) {
            object = document.object();
        } else {
            // The adapter's serial number names a device whatever port it got; the port is the fallback.
            const QString serial = devicerunner::serialOf(port);
            bool found = false;
            bool bySerial = false;
            // Runs to the end, because a later serial match must replace an earlier port match.
            // For port A with serial S, the entries (A, X), (B, S), (A, Y) give the first by port,
            // then the second by serial; the third is passed over since bySerial is set. Of
            // several equal matches the last one counts.
            for (const QJsonValue &entry : document.array()) {
                const QJsonObject candidate = entry.toObject();
                const bool serialMatches =
                    !serial.isEmpty() && candidate.value(QStringLiteral("serial")).toString() == serial;
                if (serialMatches ||
                    (!bySerial && candidate.value(QStringLiteral("port")).toString() == port)) {
                    object = candidate;
                    found = true;
                    bySerial = bySerial || serialMatches;
                }
            }
            if (!found) {
                *error = QStringLiteral("%1: kein Eintrag für %2")
                             .arg(path, clioutput::deviceName(port, devicerunner::serialOf(port)));
                return false;
            }
        }
        Wanted wanted;
        QString reason;
        if (!wantedOf(object, &wanted, &reason)) {
            *error = QStringLiteral("%1: %2").arg(path, reason);
            return false;
        }
        perPort->insert(port, wanted);
    }
    return true;
}

DeviceResult apply(const QString &port, const Wanted &wanted, bool withMeterReading)
{
    DeviceResult result;
    CliDevice device(port);
    if (!device.connect(&result.error))
        return result;
    device.describe(&result);
    QMap<QString, QString> current;
    if (!device.readSettings(&current, &result.error))
        return result;

    // The file's values as given: no meter rule, the meter reading only when asked for.
    restoreplan::Rules rules;
    rules.variant = device.variant();
    rules.meterReading = withMeterReading;
    rules.meterRule = false;
    const restoreplan::Plan plan = restoreplan::plan(wanted, current, rules);
    // One refused value stops the run before the first write, so the device keeps all its
    // settings.
    if (!plan.refused.isEmpty()) {
        result.error = restoreplan::refusalText(plan.refused) + QStringLiteral("; nichts geschrieben");
        return result;
    }
    // Keys the variant lacks are reported but do not make the run fail.
    for (const QString &key : plan.missing)
        result.text += QStringLiteral("%1: nicht übernommen, auf der Variante %2 nicht einstellbar\n")
                           .arg(key, variantName(device.variant()));
    if (plan.writes.isEmpty()) {
        result.text += QStringLiteral("Keine Abweichungen, nichts geschrieben.\n");
        result.ok = true;
        return result;
    }
    // One write per call, so that after a failure result.text and result.changes still name the
    // values already on the device. Of `written` only the error is carried over.
    for (const restoreplan::Difference &change : plan.writes) {
        DeviceResult written;
        if (!writecommand::writeAll(device, {{change.key, change.saved}}, &written)) {
            result.error = written.error;
            return result;
        }
        const QString line = restoreplan::line(change);
        result.text += line + QLatin1Char('\n');
        result.changes << line;
    }
    result.ok = true;
    return result;
}

DeviceResult job(const CliOptions &options, const QString &port)
{
    // Read per device: in station mode the devices are not known when the run starts.
    QMap<QString, Wanted> wanted;
    DeviceResult result;
    if (!load(options.file, {port}, &wanted, &result.error))
        return result;
    return apply(port, wanted.value(port), options.withMeterReading);
}

bool check(const CliOptions &options, QString *error)
{
    QMap<QString, Wanted> ignored;
    return load(options.file, {}, &ignored, error);
}

int run(const CliOptions &options, const QStringList &ports)
{
    QMap<QString, Wanted> wanted;
    QString error;
    // One port without a usable entry ends the command before any device is opened.
    if (!load(options.file, ports, &wanted, &error))
        return clioutput::printUsageError(error);
    return clioutput::print(devicerunner::runAll(ports,
                                                 [&](const QString &port) {
                                                     // The captures are references: `wanted` and
                                                     // `options` must outlive the jobs, which only read
                                                     // them.
                                                     return apply(port, wanted.value(port),
                                                                  options.withMeterReading);
                                                 }),
                            false, options.manyDevices());
}

} // namespace applycommand
