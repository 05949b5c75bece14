/*
 * Checks what the settings controls show after a readout in which the device answers with
 * in-range, out-of-range, malformed or empty value lines. The data function pairs a map from read
 * frame to value line with the expected controls. The test function presets the controls, answers
 * the read frames from that map, clicks the read button and compares the controls as a whole. One
 * bench with a connected W device serves the data rows, so initTestCase() has to succeed first.
 */
#include "settingsbench.h"

#include <QtTest>

#include <memory>

// Value lines by read frame, as the device answers them.
using ValueLines = QMap<QByteArray, QByteArray>;
// Both types travel through QTest columns and QFETCH, which need a metatype. The macro takes a
// single argument, so the map type with its comma goes in through the alias.
Q_DECLARE_METATYPE(ValueLines)
Q_DECLARE_METATYPE(SettingsBench::Controls)

namespace {

// Every control off its default, so "left as it was" and "reset" can be told apart.
SettingsBench::Controls presetControls()
{
    SettingsBench::Controls controls;
    controls.protocolIndex = 1;
    // A row that still expects "300" says that the tool left this control alone, because its value
    // line matched no entry of the list.
    controls.impulseText = QStringLiteral("300");
    controls.meterReading = 1.5;
    controls.flow = 2.5;
    controls.address = 77;
    controls.channelIndex = 4;
    controls.txPowerIndex = 2;
    controls.gainIndex = 1;
    return controls;
}

} // namespace

class TestSettingsConversions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void valueLinesIntoControls_data();
    void valueLinesIntoControls();

private:
    // Built and connected once; the rows differ in the answers and not in the device.
    std::unique_ptr<SettingsBench> bench;
};

void TestSettingsConversions::initTestCase()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    bench = std::make_unique<SettingsBench>(QStringLiteral("ttyUSB53"), state);
    QVERIFY(bench->isReady());
    QVERIFY(bench->connectDevice());
}

void TestSettingsConversions::cleanupTestCase()
{
    bench.reset();
}

void TestSettingsConversions::valueLinesIntoControls_data()
{
    QTest::addColumn<ValueLines>("lines");
    QTest::addColumn<SettingsBench::Controls>("expected");

    // Each row is one readout of all eight rows (a W device): the value lines of several cases go together.
    SettingsBench::Controls expected;

    // Each row starts again from the presets, so nothing carries over from the row before, and a
    // field not assigned below is expected to stay untouched.
    expected = presetControls();
    expected.protocolIndex = 2; // "PROTOCOL_OBIS_ASCII_UNIDIREKTIONAL"
    expected.impulseText = QStringLiteral("1000");
    expected.meterReading = 12345.678;
    expected.flow = 3.14;
    expected.address = 255;
    // The channel line counts from 1 and the list index from 0: "3" selects index 2.
    expected.channelIndex = 2; // "3 - 2.408 GHz"
    expected.txPowerIndex = 3;
    expected.gainIndex = 0;
    QTest::newRow("values in range") << ValueLines({{"/?!METERPROTOCOL!", "2"},
                                                    {"/?!300IMP!", "1000"},
                                                    {"/?!300CNT!", "12345.678"},
                                                    {"/?!170POW!", "3.14159"},
                                                    {"/?!DEVADDR!", "255"},
                                                    {"/?!WIFICHANNEL!", "3"},
                                                    {"/?!WIFITXPOWER!", "3"},
                                                    {"/?!WIFIGAIN!", "0"}})
                                     << expected;

    expected = presetControls();
    // "5" names no protocol in the list, so the box ends without a current item. The impulses
    // "150" aren't in their list either, but there the preset "300" stays.
    expected.protocolIndex = -1;
    expected.meterReading = 9999999.9999; // the control's maximum
    expected.flow = 0.0;                  // its minimum
    // 300 is cut to the control's maximum.
    expected.address = 255;
    // Channel "0" becomes index 0 - 1 = -1, no current item.
    expected.channelIndex = -1;
    expected.txPowerIndex = -1;
    expected.gainIndex = -1;
    QTest::newRow("beyond the ranges") << ValueLines({{"/?!METERPROTOCOL!", "5"},
                                                      {"/?!300IMP!", "150"},
                                                      {"/?!300CNT!", "123456789.5"},
                                                      {"/?!170POW!", "-3"},
                                                      {"/?!DEVADDR!", "300"},
                                                      {"/?!WIFICHANNEL!", "0"},
                                                      {"/?!WIFITXPOWER!", "4"},
                                                      {"/?!WIFIGAIN!", "2"}})
                                       << expected;

    expected = presetControls();
    // "-1" reaches the protocol box as -1, while the same text for the tx power below ends at
    // index 0. The impulses "1000 " match no entry because of the trailing blank, so "300" stays.
    expected.protocolIndex = -1;
    expected.meterReading = 0.0;
    expected.flow = 0.0;  // no decimal comma in the C locale
    expected.address = 1; // "-3" is no unsigned number: 0, clamped to the minimum
    // "x" counts as channel 0, and 0 - 1 gives -1.
    expected.channelIndex = -1;
    expected.txPowerIndex = 0;
    expected.gainIndex = 0; // a byte that is no UTF-8
    QTest::newRow("negative and non-numeric") << ValueLines({{"/?!METERPROTOCOL!", "-1"},
                                                             {"/?!300IMP!", "1000 "},
                                                             {"/?!300CNT!", "x"},
                                                             {"/?!170POW!", "1,5"},
                                                             {"/?!DEVADDR!", "-3"},
                                                             {"/?!WIFICHANNEL!", "x"},
                                                             {"/?!WIFITXPOWER!", "-1"},
                                                             {"/?!WIFIGAIN!", "1\xff"}})
                                              << expected;

    expected = presetControls();
    // An empty line counts as the number 0: protocol, tx power and gain go to index 0, the address
    // is raised to its minimum 1 and the channel ends at 0 - 1 = -1. The impulses keep their
    // preset, as no entry is empty.
    expected.protocolIndex = 0;
    expected.meterReading = 0.0;
    expected.flow = 0.0;
    expected.address = 1;
    expected.channelIndex = -1;
    expected.txPowerIndex = 0;
    expected.gainIndex = 0;
    QTest::newRow("empty value lines") << ValueLines({{"/?!METERPROTOCOL!", ""},
                                                      {"/?!300IMP!", ""},
                                                      {"/?!300CNT!", ""},
                                                      {"/?!170POW!", ""},
                                                      {"/?!DEVADDR!", ""},
                                                      {"/?!WIFICHANNEL!", ""},
                                                      {"/?!WIFITXPOWER!", ""},
                                                      {"/?!WIFIGAIN!", ""}})
                                       << expected;

    expected = presetControls();
    expected.protocolIndex = 0;
    expected.impulseText = QStringLiteral("10");
    expected.meterReading = 1.2346; // four decimals
    expected.flow = 3.0;            // two decimals; the line ends at the zero byte
    // "0" lies below the minimum and is raised to 1.
    expected.address = 1;
    expected.channelIndex = 8; // "9 - 2.414 GHz"
    expected.txPowerIndex = 0;
    expected.gainIndex = 1;
    // The flow line is given with its length of 7 bytes, because a plain literal would end at the
    // zero byte and lose the "x" behind it.
    QTest::newRow("rounding and list ends") << ValueLines({{"/?!METERPROTOCOL!", "0"},
                                                           {"/?!300IMP!", "10"},
                                                           {"/?!300CNT!", "1.23456"},
                                                           {"/?!170POW!", QByteArray("2.999\0x", 7)},
                                                           {"/?!DEVADDR!", "0"},
                                                           {"/?!WIFICHANNEL!", "9"},
                                                           {"/?!WIFITXPOWER!", "0"},
                                                           {"/?!WIFIGAIN!", "1"}})
                                            << expected;
}

void TestSettingsConversions::valueLinesIntoControls()
{
    QFETCH(ValueLines, lines);
    QFETCH(SettingsBench::Controls, expected);

    bench->setControls(presetControls());
    // Checked before the click, so a preset that a control refuses shows up here and not as a
    // wrong readout.
    QVERIFY2(bench->controls() == presetControls(), qPrintable(bench->controls().describe()));
    bench->setResponder([lines](const QByteArray &frame) -> std::optional<QByteArray> {
        if (!lines.contains(frame))
            return std::nullopt;
        // A complete answer is the acknowledge line followed by the value line: "1000" goes out as
        // "ACK\r\n1000\r\n". An empty value still gets its line end.
        return QByteArray("ACK\r\n") + lines.value(frame) + QByteArray("\r\n");
    });
    // Forgets earlier frames, so the count below belongs to this click alone.
    bench->clearFrames();

    const SettingsBench::ClickResult result = bench->click("pushButtonReadSettings");
    // Taken out before the checks, since a failing check returns from the function at once.
    bench->setResponder(nullptr);

    // Eight frames for eight rows also means that no command was repeated: a value the control
    // can't hold is still a complete reply, and the missing box below says it is no error either.
    QCOMPARE(bench->device().frames().size(), 8);
    QVERIFY(result.boxes.isEmpty());
    QVERIFY2(bench->controls() == expected,
             qPrintable(bench->controls().describe() + QStringLiteral(" <> ") + expected.describe()));
}

QTEST_MAIN(TestSettingsConversions)
#include "tst_settings_conversions.moc"
