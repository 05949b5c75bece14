// The verified flash's pure parts: what goes back after a flash, where the backup goes, its options, whether
// a pending backup belongs to the device on the cable.
#include "clioptions.h"
#include "commandtable.h"
#include "flashjob/pendingowner.h"
#include "flashjob/restoreplan.h"
#include "flashjob/settingsbackup.h"

#include <QtTest>

// Table-driven checks of the logic around a flash, run without a device or a child process:
// functions are called directly with text values, paths, times and command lines. Each data slot
// fills a table, and Qt Test runs the slot of the same name once per row. Restore planning and the
// ownership check meet the same growth limit for the meter reading, 160 m³ per hour plus 1 m³: the
// first uses it to keep a reading or write it back, the second to accept or refuse a device. Times
// and ages are passed in, so no result depends on the clock.
Q_DECLARE_METATYPE(DeviceVariant)

using Values = QMap<QString, QString>;
// The alias is needed here: the comma in QMap<QString, QString> would split the macro's argument
// in two.
Q_DECLARE_METATYPE(Values)

namespace {

// Renders the differences in their given order, so one list comparison checks the selection, the
// order of writing and the number format together.
QStringList lines(const QList<restoreplan::Difference> &differences)
{
    QStringList result;
    for (const restoreplan::Difference &difference : differences)
        result << restoreplan::line(difference);
    return result;
}

// A W device's readout as the device sends it.
Values readout(const QString &protocol, const QString &meter, const QString &address)
{
    // Impulses, channel, tx_power and rx_gain are the same in each readout, so a planned
    // difference can come only from the protocol, meter reading or address a row passes in.
    return {{"protocol", protocol}, {"impulses", "100"}, {"meter_reading", meter}, {"flow", "0.0000"},
            {"address", address},   {"channel", "1"},    {"tx_power", "0"},        {"rx_gain", "0"}};
}

} // namespace

class TestCliFlashParts : public QObject
{
    Q_OBJECT

private slots:
    void restorePlan_data()
    {
        QTest::addColumn<DeviceVariant>("variant");
        QTest::addColumn<Values>("saved");
        QTest::addColumn<Values>("now");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<double>("hours"); // since the backup
        // Values are compared by meaning, not as text: "0012.5000" equals "12.5" and "7" equals "
        // 7", so nothing is written.
        QTest::newRow("same values in another form")
            << DeviceVariant::W << readout("1", "0012.5000", "7") << readout("1", "12.5", " 7")
            << QStringList() << QStringList() << 0.0;
        // The expected order is not the map's own: QMap sorts by key and would put address before
        // meter_reading. The plan has to set the order itself, with protocol at the end.
        QTest::newRow("reset: protocol last, meter reading back")
            << DeviceVariant::W << readout("2", "4711.2520", "12") << readout("1", "0.0000", "1")
            << QStringList{"meter_reading: 0.0000 -> 4711.2520", "address: 1 -> 12", "protocol: 1 -> 2"}
            << QStringList() << 0.0;
        // The device is ahead by 0.0001, which counting explains even at 0 hours, so its newer
        // reading stays. Both numbers are shown with four decimals, hence 10.5 becomes 10.5000.
        QTest::newRow("meter reading counted on")
            << DeviceVariant::W << readout("1", "10.5", "12") << readout("1", "10.5001", "3")
            << QStringList{"address: 3 -> 12"} << QStringList{"meter_reading: 10.5001 -> 10.5000"} << 0.0;
        // The address differs, 1 against 12, yet it appears in neither list: for this variant the
        // radio keys are left out altogether.
        QTest::newRow("no radio on basic")
            << DeviceVariant::Basic << readout("1", "1.0", "12") << readout("1", "1.0", "1") << QStringList()
            << QStringList() << 0.0;
        // The readings 0.0 and 99.0 differ, but the key is missing from the kept list too. Address
        // and protocol are still planned for this variant.
        QTest::newRow("WS takes no meter reading")
            << DeviceVariant::WS << readout("0", "99.0", "12") << readout("1", "0.0", "1")
            << QStringList{"address: 1 -> 12", "protocol: 1 -> 0"} << QStringList() << 0.0;
        Values partial = readout("1", "5.0", "12");
        partial.remove("address");
        QTest::newRow("a key missing on one side is left alone")
            << DeviceVariant::W << partial << readout("1", "5.0", "1") << QStringList() << QStringList()
            << 0.0;
        // A meter counts at most 160 m³ an hour; 1 m³ more is allowed for whatever the clock misses.
        QTest::newRow("grew by the slack at once: kept")
            << DeviceVariant::W << readout("1", "10.0", "1") << readout("1", "11.0", "1") << QStringList()
            << QStringList{"meter_reading: 11.0000 -> 10.0000"} << 0.0;
        // 11.0001 - 10.0 = 1.0001, just over the 1 m³ that 0 hours allow. Together with the row
        // before, this fixes the limit as inclusive.
        QTest::newRow("grew beyond the slack at once: written back")
            << DeviceVariant::W << readout("1", "10.0", "1") << readout("1", "11.0001", "1")
            << QStringList{"meter_reading: 11.0001 -> 10.0000"} << QStringList() << 0.0;
        // The limit for one hour is 160 + 1 = 161, and 171.0 - 10.0 hits it exactly.
        QTest::newRow("160 m³ in an hour: kept")
            << DeviceVariant::W << readout("1", "10.0", "1") << readout("1", "171.0", "1") << QStringList()
            << QStringList{"meter_reading: 171.0000 -> 10.0000"} << 1.0;
        QTest::newRow("more than 160 m³ in an hour: written back")
            << DeviceVariant::W << readout("1", "10.0", "1") << readout("1", "171.5", "1")
            << QStringList{"meter_reading: 171.5000 -> 10.0000"} << QStringList() << 1.0;
        // Two days allow 48 * 160 + 1 = 7681 m³; the growth here is over four million, so elapsed
        // time cannot excuse it.
        QTest::newRow("erased value: written back")
            << DeviceVariant::W << readout("1", "4711.2520", "1") << readout("1", "4294967.295", "1")
            << QStringList{"meter_reading: 4294967.2950 -> 4711.2520"} << QStringList() << 48.0;
        // A meter does not count backwards, so a lower reading goes back however much time has
        // passed; the hours widen the limit upwards only.
        QTest::newRow("less than saved, long after: written back")
            << DeviceVariant::W << readout("1", "4711.2520", "1") << readout("1", "4700.0", "1")
            << QStringList{"meter_reading: 4700.0000 -> 4711.2520"} << QStringList() << 500.0;
    }

    void restorePlan()
    {
        QFETCH(DeviceVariant, variant);
        QFETCH(Values, saved);
        QFETCH(Values, now);
        QFETCH(QStringList, writes);
        QFETCH(QStringList, kept);
        QFETCH(double, hours);
        const restoreplan::Plan plan = restoreplan::plan(saved, now, variant, hours);
        // Both lists are compared in full, the empty ones included, so a difference that lands in
        // the wrong list or in both fails the row.
        QCOMPARE(lines(plan.writes), writes);
        QCOMPARE(lines(plan.kept), kept);
    }

    void backupPath_data()
    {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("expected"); // @ = the default folder
        // The name is built from serial and UTC time, which keeps the backups of several devices
        // and moments apart in one folder.
        QTest::newRow("default folder, by serial") << QString() << "FT1234AB"
                                                   << "@/FT1234AB-20260307T040506Z.json";
        // Without a serial the last part of /dev/ttyUSB3 takes its place in the name.
        QTest::newRow("no serial: the port") << QString() << QString() << "@/ttyUSB3-20260307T040506Z.json";
        // A given folder replaces the default one but keeps the generated file name; its closing
        // slash is not doubled.
        QTest::newRow("a folder given") << "/srv/saved/"
                                        << "FT1"
                                        << "/srv/saved/FT1-20260307T040506Z.json";
        // A file path is used as it stands: neither serial nor time enters the name.
        QTest::newRow("a file given") << "/srv/one.json"
                                      << "FT1"
                                      << "/srv/one.json";
    }

    void backupPath()
    {
        QFETCH(QString, backup);
        QFETCH(QString, serial);
        QFETCH(QString, expected);
        // A local time that is 04:05:06 in UTC.
        const QDateTime when(QDate(2026, 3, 7), QTime(5, 5, 6), Qt::OffsetFromUTC, 3600);
        // The default folder depends on the user's environment, so the table holds a placeholder
        // that is filled in at run time.
        expected.replace(QLatin1Char('@'), settingsbackup::defaultFolder());
        QCOMPARE(settingsbackup::pathFor(backup, serial, QStringLiteral("/dev/ttyUSB3"), when), expected);
        // The rows take the default folder from the function under test and would accept any
        // answer; this line pins its ending independently.
        QVERIFY(settingsbackup::defaultFolder().endsWith("/veltrana-configtool/backups"));
    }

    void flashOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected"); // parsed values, or a part of the reason
        // The expected text lists restart time-out, version, backup and the no-restore flag. The
        // quotes make an empty string visible.
        QTest::newRow("defaults") << QStringList{} << true << "30 '' '' 0";
        QTest::newRow("all given") << QStringList{"--restart-timeout", "5",      "--expect-version", "1.06",
                                                  "--backup",          "b.json", "--no-restore"}
                                   << true << "5 '1.06' 'b.json' 1";
        QTest::newRow("time-out zero") << QStringList{"--restart-timeout", "0"} << false
                                       << "--restart-timeout erwartet Sekunden ab 1, nicht „0“";
        // A number followed by other characters must be refused as a whole, not read as 5.
        QTest::newRow("time-out no number")
            << QStringList{"--restart-timeout", "5s"} << false << "nicht „5s“";
        // An explicit empty value has to be caught while parsing: afterwards it would look the
        // same as the option not being given, since the default is empty too.
        QTest::newRow("empty version")
            << QStringList{"--expect-version", ""} << false << "--expect-version braucht einen Wert";
        QTest::newRow("empty backup")
            << QStringList{"--backup", ""} << false << "--backup braucht einen Wert";
    }

    void flashOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, ok);
        QFETCH(QString, expected);
        // The row's options stand between a valid port and the image, so a refusal can come only
        // from the options themselves.
        const ParseOutcome outcome = clioptions::parse(
            QStringList{"veltrana-cli", "flash", "--port", "ttyUSB0"} + args + QStringList{"fw.hex"},
            commandtable::syntaxes());
        QCOMPARE(outcome.kind == ParseOutcome::Run, ok);
        // A refused command line is checked by a part of its message, and its options are not
        // looked at.
        if (!ok) {
            QVERIFY2(outcome.text.contains(expected), qPrintable(outcome.text));
            return;
        }
        const CliOptions &o = outcome.options;
        QCOMPARE(QStringLiteral("%1 '%2' '%3' %4")
                     .arg(o.restartTimeoutSeconds)
                     .arg(o.expectVersion, o.backup)
                     .arg(o.noRestore),
                 expected);
        // The other commands do not take them.
        const ParseOutcome read = clioptions::parse({"veltrana-cli", "read", "--port", "a", "--no-restore"},
                                                    commandtable::syntaxes());
        // Parsed apart from the row: read with --no-restore must be a usage error, which shows
        // that options are accepted per command.
        QCOMPARE(read.kind, ParseOutcome::UsageError);
    }

    // A pending backup goes only onto a device whose meter reading the interrupted update can explain.
    void pendingOwner_data()
    {
        QTest::addColumn<QString>("saved"); // the backup's meter reading; empty: none (WS)
        QTest::addColumn<QString>("now");   // the device's
        QTest::addColumn<double>("hours");
        QTest::addColumn<bool>("explained");
        QTest::newRow("the backup's reading") << "4711.2520"
                                              << "4711.2520" << 0.0 << true;
        QTest::newRow("written as the device sends it") << "4711.2520"
                                                        << "004711.252" << 0.0 << true;
        // Zero lies below the saved reading but counts as explained, because a device that lost
        // its settings starts there.
        QTest::newRow("restarted at 0") << "4711.2520"
                                        << "0.0000" << 0.0 << true;
        QTest::newRow("erased") << "4711.2520"
                                << "4294967.2950" << 0.0 << true;
        // 4800.0000 - 4711.2520 = 88.748, within the 161 m³ of one hour.
        QTest::newRow("counted on within the hour") << "4711.2520"
                                                    << "4800.0000" << 1.0 << true;
        // 4900.0000 - 4711.2520 = 188.748, more than 161, so this must be a different meter.
        QTest::newRow("more than a meter counts in the hour") << "4711.2520"
                                                              << "4900.0000" << 1.0 << false;
        QTest::newRow("the slack only, right after the backup") << "4711.2520"
                                                                << "4712.2520" << 0.0 << true;
        QTest::newRow("above the slack right after the backup") << "4711.2520"
                                                                << "4712.3000" << 0.0 << false;
        // The growth of 88.748 is measured against the 1 m³ of 0 hours. Taking the five hours
        // without their sign would allow 801 and wrongly accept the device.
        QTest::newRow("a backup from the future: no time to count") << "4711.2520"
                                                                    << "4800.0000" << -5.0 << false;
        // Only 0.001 lower, but neither 0 nor the erased value, so no interrupted update explains
        // it, even after a day.
        QTest::newRow("below the backup's reading") << "4711.2520"
                                                    << "4711.2510" << 24.0 << false;
        QTest::newRow("another device's reading") << "4711.2520"
                                                  << "12345.6789" << 0.5 << false;
        // With a reading missing on either side there is nothing to compare, and the device is
        // accepted.
        QTest::newRow("a backup without a meter reading") << ""
                                                          << "12345.6789" << 0.0 << true;
        QTest::newRow("a device without a meter reading") << "4711.2520"
                                                          << "" << 0.0 << true;
    }

    void pendingOwner()
    {
        QFETCH(QString, saved);
        QFETCH(QString, now);
        QFETCH(double, hours);
        QFETCH(bool, explained);
        settingsbackup::Backup backup;
        backup.path = QStringLiteral("/b/FT1.json");
        // The addresses differ in each row, 12 against 17, and many rows are still accepted: the
        // address does not decide, it only appears in the message.
        backup.values = {{"address", "12"}};
        // An empty column leaves the key out of the map altogether, instead of storing an empty
        // reading.
        if (!saved.isEmpty())
            backup.values.insert("meter_reading", saved);
        Values device{{"address", "17"}};
        if (!now.isEmpty())
            device.insert("meter_reading", now);
        QString error;
        QCOMPARE(pendingowner::explains(backup, device, hours, &error), explained);
        // The error text is filled exactly when the device is refused, so callers can rely on
        // either signal.
        QCOMPARE(error.isEmpty(), explained);
        if (!explained)
            QCOMPARE(error,
                     QStringLiteral("Anderes Gerät am Kabel: die offene Sicherung /b/FT1.json ist von "
                                    "einem Gerät mit Adresse 12 und Zählerstand %1, dieses Gerät hat "
                                    "Adresse 17 und Zählerstand %2. Nichts geschrieben, nichts geflasht; "
                                    "die Sicherung bleibt offen für ihr Gerät.")
                         .arg(saved, now));
    }

    // A backup's age: a time ahead of the clock is named as such and counts as no time at all.
    void backupAge_data()
    {
        QTest::addColumn<qint64>("savedAgo"); // seconds before now; negative: ahead
        QTest::addColumn<double>("hours");
        QTest::addColumn<bool>("ahead");
        QTest::newRow("two hours ago") << qint64(7200) << 2.0 << false;
        QTest::newRow("now") << qint64(0) << 0.0 << false;
        QTest::newRow("a day ahead") << qint64(-86400) << 0.0 << true;
    }

    void backupAge()
    {
        QFETCH(qint64, savedAgo);
        QFETCH(double, hours);
        QFETCH(bool, ahead);
        const QDateTime now = QDateTime::fromString("2026-12-18T07:00:00Z", Qt::ISODate);
        settingsbackup::Backup backup;
        // A negative savedAgo moves the time forward: -86400 gives a backup saved one day after
        // now.
        backup.saved = now.addSecs(-savedAgo);
        QCOMPARE(settingsbackup::hoursSince(backup, now), hours);
        // A backup saved at this very second is not ahead; the limit itself still counts as the
        // past.
        QCOMPARE(settingsbackup::inFuture(backup, now), ahead);
    }

    // Another device's backup goes to one device the user named, never to a crowd.
    void otherDeviceOption_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("ok");
        QTest::newRow("one port") << QStringList{"--port", "a", "--from", "f.json", "--other-device"} << true;
        QTest::newRow("one serial") << QStringList{"--serial", "FT1", "--from", "f.json", "--other-device"}
                                    << true;
        // Without --from there is no file the user has chosen, so the option has nothing to vouch
        // for.
        QTest::newRow("without --from") << QStringList{"--port", "a", "--other-device"} << false;
        QTest::newRow("two ports") << QStringList{"--port", "a",      "--port",        "b",
                                                  "--from", "f.json", "--other-device"}
                                   << false;
        // Here the command line does not fix the number of devices, so it is refused even if just
        // one should be plugged in.
        QTest::newRow("--all") << QStringList{"--all", "--from", "f.json", "--other-device"} << false;
        QTest::newRow("--wait") << QStringList{"--wait", "--from", "f.json", "--other-device"} << false;
        QTest::newRow("--discard-pending beside it")
            << QStringList{"--port", "a", "--from", "f.json", "--other-device", "--discard-pending"} << true;
    }

    void otherDeviceOption()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, ok);
        const ParseOutcome outcome =
            clioptions::parse(QStringList{"veltrana-cli", "restore"} + args, commandtable::syntaxes());
        QCOMPARE(outcome.kind == ParseOutcome::Run, ok);
        if (ok) {
            QVERIFY(outcome.options.otherDevice);
            QCOMPARE(outcome.options.discardPending, args.contains("--discard-pending"));
        } else {
            // All refused rows share one message, which states both conditions whichever of them
            // was broken.
            QVERIFY2(outcome.text.contains("--other-device braucht --from DATEI und genau ein Gerät"),
                     qPrintable(outcome.text));
        }
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCliFlashParts)
#include "tst_cli_flash_parts.moc"
