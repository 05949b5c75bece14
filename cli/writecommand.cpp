#include "writecommand.h"

#include "clioutput.h"
#include "devicerunner.h"
#include "link/devicesession.h"

namespace writecommand {

bool writeAll(CliDevice &device, const QList<QPair<QString, QString>> &assignments, DeviceResult *result)
{
    for (const auto &assignment : assignments) {
        const SettingKey *key = settingkeys::find(assignment.first);
        const QString what = assignment.first + QLatin1Char('=') + assignment.second;
        switch (device.write(*key, assignment.second)) {
        case WriteStatus::Accepted:
            result->text += QStringLiteral("%1 gesetzt\n").arg(what);
            result->changes << what;
            break;
        case WriteStatus::Refused:
            result->error = QStringLiteral("%1: vom Gerät abgelehnt (VALUE_NOT_VALID)").arg(what);
            return false;
        case WriteStatus::NoReply:
            result->error = QStringLiteral("%1: keine Antwort (NO REPLY/TIMEOUT)").arg(what);
            return false;
        case WriteStatus::UnknownKey:
            result->error =
                QStringLiteral("%1: unbekannter Schlüssel „%2“, nichts gesendet").arg(what, assignment.first);
            return false;
        }
    }
    return true;
}

DeviceResult write(const QString &port, const QList<QPair<QString, QString>> &assignments)
{
    DeviceResult result;
    CliDevice device(port);
    if (!device.connect(&result.error))
        return result;
    device.describe(&result);
    // The window offers no control for these on this variant: send nothing at all.
    for (const auto &assignment : assignments) {
        if (!settingkeys::offeredOn(*settingkeys::find(assignment.first), device.variant())) {
            result.error = QStringLiteral("%1: auf der Variante %2 nicht einstellbar, nichts geschrieben")
                               .arg(assignment.first, variantName(device.variant()));
            return result;
        }
    }
    result.ok = writeAll(device, assignments, &result);
    return result;
}

DeviceResult job(const CliOptions &options, const QString &port)
{
    return write(port, options.assignments);
}

int run(const CliOptions &options, const QStringList &ports)
{
    return clioutput::print(
        devicerunner::runAll(ports, [&options](const QString &port) { return job(options, port); }), false,
        options.manyDevices());
}

} // namespace writecommand
