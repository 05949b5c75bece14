/*
 * Decides from the meter reading alone whether the connected device can be the one a pending
 * backup came from. explains() returns true for a match or where there is nothing to compare;
 * otherwise it fills `error` with both devices' address and meter reading. The address is only
 * shown, never compared.
 */
#include "pendingowner.h"

#include "flashjob/restoreplan.h"
#include "logcategories.h"

#include <QtMath>

namespace {

const QString meterKey = QStringLiteral("meter_reading");
const QString addressKey = QStringLiteral("address");

QString shown(const QMap<QString, QString> &values, const QString &key)
{
    return values.value(key, QStringLiteral("-"));
}

bool sameReading(double a, double b)
{
    // Four decimals as the device sends them.
    return qAbs(a - b) < 0.00005;
}

} // namespace

namespace pendingowner {

bool explains(const settingsbackup::Backup &backup, const QMap<QString, QString> &now,
              double hoursSinceBackup, QString *error)
{
    if (!backup.values.contains(meterKey) || !now.contains(meterKey))
        return true;
    bool savedOk = false;
    bool nowOk = false;
    const double saved = backup.values.value(meterKey).toDouble(&savedOk);
    const double reading = now.value(meterKey).toDouble(&nowOk);
    // A reading that is not a number on either side ends in refusal, even when the other one is 0
    // or erased. The clamp to 0 hours covers a backup dated ahead of the clock.
    if (savedOk && nowOk &&
        (sameReading(reading, saved) || sameReading(reading, 0.0) ||
         sameReading(reading, erasedMeterReading) ||
         restoreplan::meterReadingPlausible(saved, reading, qMax(0.0, hoursSinceBackup))))
        return true;
    *error =
        QStringLiteral("Anderes Gerät am Kabel: die offene Sicherung %1 ist von einem Gerät mit Adresse %2 "
                       "und Zählerstand %3, dieses Gerät hat Adresse %4 und Zählerstand %5. Nichts "
                       "geschrieben, nichts geflasht; die Sicherung bleibt offen für ihr Gerät.")
            .arg(backup.path, shown(backup.values, addressKey), shown(backup.values, meterKey),
                 shown(now, addressKey), shown(now, meterKey));
    qCWarning(lcFlashJob).noquote() << "pending backup" << backup.path
                                    << "is not this device's: meter reading" << shown(backup.values, meterKey)
                                    << "there," << shown(now, meterKey) << "here";
    return false;
}

} // namespace pendingowner
