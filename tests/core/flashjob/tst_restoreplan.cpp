// The one settings plan: a variant that lacks settings, values no device can take, and the meter rule when
// the time since the backup cannot be trusted.
#include "flashjob/restoreplan.h"

#include <QtTest>

#include <limits>

// Needed for a table column of this type: Qt Test keeps the cells by their meta type.
Q_DECLARE_METATYPE(DeviceVariant)

using Values = QMap<QString, QString>;
// The alias is needed because the macro would take the comma in QMap<QString, QString> as the
// start of a second argument.
Q_DECLARE_METATYPE(Values)

namespace {

// Compares differences by their printed form, "key: device value -> saved value", so the rows
// below also fix the format and the order of the list.
QStringList lines(const QList<restoreplan::Difference> &differences)
{
    QStringList result;
    for (const restoreplan::Difference &difference : differences)
        result << restoreplan::line(difference);
    return result;
}

// Leaves out the reason, which refusalText() checks. The value stays as it was given, with no
// rounding or added decimals.
QStringList named(const QList<restoreplan::Refusal> &refused)
{
    QStringList result;
    for (const restoreplan::Refusal &refusal : refused)
        result << refusal.key + QLatin1Char('=') + refusal.value;
    return result;
}

// A W device's readout as the device sends it.
Values readout(const QString &meter, const QString &address, const QString &channel = QStringLiteral("1"))
{
    // Everything but the meter reading, address and channel is the same in each readout, so two
    // readouts differ only in what a row sets.
    return {{"protocol", "1"},    {"impulses", "100"},  {"meter_reading", meter}, {"flow", "0.0000"},
            {"address", address}, {"channel", channel}, {"tx_power", "0"},        {"rx_gain", "0"}};
}

// Works on its own copy of the map. An existing key is replaced; a new one, such as "port" further
// down, is added.
Values with(Values values, const QString &key, const QString &value)
{
    values.insert(key, value);
    return values;
}

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinite = std::numeric_limits<double>::infinity();
// In hours, like the `hours` column: 35040.
const double fourYears = 4 * 365 * 24.0;

} // namespace

class TestRestorePlan : public QObject
{
    Q_OBJECT

private slots:
    void backupPlan_data()
    {
        QTest::addColumn<DeviceVariant>("variant");
        QTest::addColumn<Values>("saved");
        QTest::addColumn<Values>("now");
        QTest::addColumn<double>("hours"); // since the backup, as the caller measured it
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<QStringList>("refused");

        // A W device flashed with a basic image: its radio settings have nowhere to go.
        QTest::newRow("W backup, basic device: radio settings missing")
            << DeviceVariant::Basic << readout("4711.2520", "17", "5") << readout("0.0000", "1") << 0.0
            << QStringList{"meter_reading: 0.0000 -> 4711.2520"} << QStringList()
            << QStringList{"address", "channel", "tx_power", "rx_gain"} << QStringList();
        // Neither the 500 impulses nor the reading of 12.0 is written, though both differ from the
        // device: they are listed as missing. The channel is 1 on both sides and shows up nowhere.
        QTest::newRow("W backup, WS device: no impulses, no meter reading")
            << DeviceVariant::WS << with(readout("12.0", "17"), "impulses", "500") << readout("0.0", "1")
            << 0.0 << QStringList{"address: 1 -> 17"} << QStringList()
            << QStringList{"impulses", "meter_reading"} << QStringList();

        // One value that cannot be written refuses the whole backup, also one the variant would skip.
        QTest::newRow("channel 2.5") << DeviceVariant::W << readout("12.0", "17", "2.5")
                                     << readout("0.0", "1") << 0.0 << QStringList() << QStringList()
                                     << QStringList() << QStringList{"channel=2.5"};
        // Addresses run from 1 to 255. The reading also differs here, 0.0 against 12.0, but a
        // refused backup plans no write at all.
        QTest::newRow("address 300") << DeviceVariant::W << readout("12.0", "300") << readout("0.0", "1")
                                     << 0.0 << QStringList() << QStringList() << QStringList()
                                     << QStringList{"address=300"};
        QTest::newRow("meter reading -5")
            << DeviceVariant::W << readout("-5.0000", "17") << readout("0.0", "1") << 0.0 << QStringList()
            << QStringList() << QStringList() << QStringList{"meter_reading=-5.0000"};
        // One step above the largest value allowed, 9999999.9999.
        QTest::newRow("meter reading beyond the box")
            << DeviceVariant::W << readout("10000000.0000", "17") << readout("0.0", "1") << 0.0
            << QStringList() << QStringList() << QStringList() << QStringList{"meter_reading=10000000.0000"};
        // The address would only be missing on this device. It is checked all the same, and the
        // list of missing settings stays empty once something is refused.
        QTest::newRow("impossible radio value on a basic device")
            << DeviceVariant::Basic << readout("12.0", "0") << readout("0.0", "1") << 0.0 << QStringList()
            << QStringList() << QStringList() << QStringList{"address=0"};
        // The order is that of the settings, not of the map: sorted by key, impulses would come
        // before protocol.
        QTest::newRow("two impossible values, both named")
            << DeviceVariant::W << with(with(readout("12.0", "17"), "protocol", "3"), "impulses", "150")
            << readout("0.0", "1") << 0.0 << QStringList() << QStringList() << QStringList()
            << QStringList{"protocol=3", "impulses=150"};
        // Only the saved values are checked. The 300 on the device is just the old value of a
        // write that puts it right.
        QTest::newRow("a value the device has wrong is no refusal")
            << DeviceVariant::W << readout("12.0", "17") << readout("12.0", "300") << 0.0
            << QStringList{"address: 300 -> 17"} << QStringList() << QStringList() << QStringList();

        // The erased value is lost whatever the clock says: four years would otherwise allow it.
        QTest::newRow("erased value, backup four years old")
            << DeviceVariant::W << readout("4711.2520", "17") << readout("4294967.2950", "17") << fourYears
            << QStringList{"meter_reading: 4294967.2950 -> 4711.2520"} << QStringList() << QStringList()
            << QStringList();
        // Negative hours mean that the backup's date lies ahead of the clock, here by two days.
        QTest::newRow("erased value, backup dated in the future")
            << DeviceVariant::W << readout("4711.2520", "17") << readout("4294967.2950", "17") << -48.0
            << QStringList{"meter_reading: 4294967.2950 -> 4711.2520"} << QStringList() << QStringList()
            << QStringList();
        // The value is recognised as a number, not as text: 4294967.295 is treated like
        // 4294967.2950 and printed with four decimals.
        QTest::newRow("erased value as sent, three decimals")
            << DeviceVariant::W << readout("4711.2520", "17") << readout("4294967.295", "17") << fourYears
            << QStringList{"meter_reading: 4294967.2950 -> 4711.2520"} << QStringList() << QStringList()
            << QStringList();
        // A million hours would leave room for almost any count, but no device can hold a reading
        // above 9999999.9999, so it is not taken as one that counted on.
        QTest::newRow("reading beyond the device's range, clock jumped years ahead")
            << DeviceVariant::W << readout("4711.2520", "17") << readout("12000000.0000", "17") << 1.0e6
            << QStringList{"meter_reading: 12000000.0000 -> 4711.2520"} << QStringList() << QStringList()
            << QStringList();
        // A backup from the future counts as just taken: only the slack.
        QTest::newRow("future backup, within the slack: kept")
            << DeviceVariant::W << readout("10.0", "17") << readout("10.5", "17") << -48.0 << QStringList()
            << QStringList{"meter_reading: 10.5000 -> 10.0000"} << QStringList() << QStringList();
        // With no time to count on, 0.5 above the backup is kept and 5.0 is not, so the slack lies
        // between the two.
        QTest::newRow("future backup, beyond the slack: written back")
            << DeviceVariant::W << readout("10.0", "17") << readout("15.0", "17") << -48.0
            << QStringList{"meter_reading: 15.0000 -> 10.0000"} << QStringList() << QStringList()
            << QStringList();
        // Every ordered comparison with NaN is false, so a test for negative hours alone would let
        // it through. The result must be that of the row above.
        QTest::newRow("hours not a number count as 0")
            << DeviceVariant::W << readout("10.0", "17") << readout("15.0", "17") << notANumber
            << QStringList{"meter_reading: 15.0000 -> 10.0000"} << QStringList() << QStringList()
            << QStringList();
        // Taken as it is, an infinite time would allow any reading, and 15.0 would be kept.
        QTest::newRow("infinite hours count as 0")
            << DeviceVariant::W << readout("10.0", "17") << readout("15.0", "17") << infinite
            << QStringList{"meter_reading: 15.0000 -> 10.0000"} << QStringList() << QStringList()
            << QStringList();
        // The device is 990 ahead of the backup, which a day allows. Writing 10.0 back would lose
        // what was counted since, so the device keeps its reading.
        QTest::newRow("a trusted day: counted on, kept")
            << DeviceVariant::W << readout("10.0", "17") << readout("1000.0", "17") << 24.0 << QStringList()
            << QStringList{"meter_reading: 1000.0000 -> 10.0000"} << QStringList() << QStringList();
    }

    // Checks all four lists for each row, so a setting that turns up in the wrong list, or in two,
    // fails the test.
    void backupPlan()
    {
        QFETCH(DeviceVariant, variant);
        QFETCH(Values, saved);
        QFETCH(Values, now);
        QFETCH(double, hours);
        QFETCH(QStringList, writes);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, missing);
        QFETCH(QStringList, refused);
        const restoreplan::Plan plan = restoreplan::plan(saved, now, variant, hours);
        QCOMPARE(lines(plan.writes), writes);
        QCOMPARE(lines(plan.kept), kept);
        QCOMPARE(plan.missing, missing);
        QCOMPARE(named(plan.refused), refused);
    }

    // The text names every refused key with the reason `write` gives.
    void refusalText()
    {
        // "port" is no device setting and has to be passed over without a refusal, even though its
        // value is no number.
        const QList<restoreplan::Refusal> refused =
            restoreplan::refusals(with(readout("-5", "300", "2.5"), "port", "ttyUSB0"));
        // The extra parentheses keep the commas in the braces from splitting the macro's
        // arguments.
        QCOMPARE(named(refused), (QStringList{"meter_reading=-5", "address=300", "channel=2.5"}));
        // The reasons follow the order of the refusals and are joined by a semicolon, with no full
        // stop at the end. Each one quotes the value as it was given.
        QCOMPARE(restoreplan::refusalText(refused),
                 QStringLiteral("unmöglicher Wert für meter_reading: Zahl von 0 bis 9999999.9999 erwartet, "
                                "nicht „-5“; unmöglicher Wert für address: ganze Zahl von 1 bis 255 "
                                "erwartet, nicht „300“; unmöglicher Wert für channel: ganze Zahl von 1 bis 9 "
                                "erwartet, nicht „2.5“"));
    }

    // A settings file (`apply`): no meter rule, the meter reading only when asked for.
    void fileRules_data()
    {
        QTest::addColumn<bool>("meterReading");
        QTest::addColumn<bool>("meterRule");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QStringList>("kept");
        // The readings differ, 10.5 against 10.0, but the difference goes into neither list: it is
        // not even reported as kept.
        QTest::newRow("without the meter reading")
            << false << false << QStringList{"address: 3 -> 17"} << QStringList();
        // The value is set back from 10.5 to 10.0, since without the meter rule a higher reading
        // on the device does not matter.
        QTest::newRow("with it, as given")
            << true << false << QStringList{"meter_reading: 10.5000 -> 10.0000", "address: 3 -> 17"}
            << QStringList();
        // The same difference moves from the writes to the kept ones: the device is only 0.5
        // ahead. The address is written either way.
        QTest::newRow("with it, by the meter rule") << true << true << QStringList{"address: 3 -> 17"}
                                                    << QStringList{"meter_reading: 10.5000 -> 10.0000"};
    }

    void fileRules()
    {
        QFETCH(bool, meterReading);
        QFETCH(bool, meterRule);
        QFETCH(QStringList, writes);
        QFETCH(QStringList, kept);
        restoreplan::Rules rules;
        rules.variant = DeviceVariant::W;
        rules.meterReading = meterReading;
        rules.meterRule = meterRule;
        // This overload takes the choices as Rules; backupPlan() uses the one with variant and
        // hours.
        const restoreplan::Plan plan = restoreplan::plan(readout("10.0", "17"), readout("10.5", "3"), rules);
        QCOMPARE(lines(plan.writes), writes);
        QCOMPARE(lines(plan.kept), kept);
    }
};

// Plans are worked out from values in memory, so the test needs neither a display nor a device.
QTEST_GUILESS_MAIN(TestRestorePlan)

#include "tst_restoreplan.moc"
