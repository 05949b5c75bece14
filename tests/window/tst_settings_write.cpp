/*
 * Presses the set buttons against a simulated W device and checks the frame written, the message
 * box, the locks during the exchange and the line setting of the port. One bench, connected and
 * read out once, serves the tests in their order. The table test replaces the device's answers
 * through a responder; acceptedProtocolMovesThePort() lets the device answer itself, so that its
 * protocol and the port change together. Tests rely on what earlier ones leave: protocol 1 on 9600
 * 7E, and an open connection.
 */
#include "settingsbench.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QSpinBox>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <memory>

namespace {

const QString title = QStringLiteral("Veltrana Configtool");
const QString acceptedText = QStringLiteral("Einstellung wurde erfolgreich gesetzt.");
// The tail of the message is the device's own token, or the time-out note below when no usable
// answer came.
const QString refusedText = QStringLiteral("Wert konnte nicht gesetzt werden! VALUE_NOT_VALID");
const QString noReplyText = QStringLiteral("Wert konnte nicht gesetzt werden! NO REPLY/TIMEOUT");

SimDevice::State deviceState()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    return state;
}

// Compares the fields one by one: baud rate, data bits and parity make up a line setting here.
bool sameSetting(const SimDevice::LineSetting &a, const SimDevice::LineSetting &b)
{
    return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity;
}

QString describe(const SimDevice::LineSetting &setting)
{
    // Parity is held as a character code, so 9600, 7 and 'E' give "9600 7E".
    return QStringLiteral("%1 %2%3").arg(setting.baud).arg(setting.dataBits).arg(QLatin1Char(setting.parity));
}

} // namespace

class TestSettingsWrite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void setButtonSendsOneFrame_data();
    void setButtonSendsOneFrame();
    void acceptedProtocolMovesThePort();
    void refusedProtocolKeepsThePort();
    void disconnectBeforeTheExchangeFailsAtOnce();
    void lateRefusalAfterADoubledAcceptance();

private:
    // Kept connected across the tests, so device state and port setting carry over from one to the
    // next.
    std::unique_ptr<SettingsBench> bench;
};

void TestSettingsWrite::initTestCase()
{
    bench = std::make_unique<SettingsBench>(QStringLiteral("ttyUSB54"), deviceState());
    QVERIFY(bench->isReady());
    QVERIFY(bench->connectDevice());
    // The set buttons stay locked after connecting until a readout has run, so one is needed
    // before a test can click them.
    QVERIFY(bench->click("pushButtonReadSettings").boxes.isEmpty());
    QVERIFY(bench->setButtonsEnabled(true));
}

void TestSettingsWrite::cleanupTestCase()
{
    bench.reset();
}

void TestSettingsWrite::init()
{
    bench->setResponder(nullptr);
    bench->setOnPass(nullptr);
    bench->device().setFaults(SimDevice::Faults());
    // The tests compare the complete frame list, so frames of the readout or of an earlier test
    // must be gone.
    bench->clearFrames();
}

void TestSettingsWrite::setButtonSendsOneFrame_data()
{
    // Control and property are given by name, which lets one test body drive combo boxes and spin
    // boxes alike. The value travels as a QVariant for the same reason.
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<QString>("statusText");

    const QByteArray ack = "ACK\r\n";
    // Has no line end: the token alone must be recognised as a refusal.
    const QByteArray refusal = "VALUE_NOT_VALID";
    const QString protocolStatus = QStringLiteral("Schreibe Protokoll...");
    const QString impulseStatus = QStringLiteral("Schreibe 3.0.0 Impulse...");
    const QString readingStatus = QStringLiteral("Schreibe 3.0.0 Zählerstand...");
    const QString addressStatus = QStringLiteral("Schreibe Geräteadresse...");
    const QString channelStatus = QStringLiteral("Schreibe Funk Kanal...");
    const QString txPowerStatus = QStringLiteral("Schreibe Funk Sendeleistung...");
    const QString gainStatus = QStringLiteral("Schreibe Funk Gain...");

    // The device's answers come from the table, so an accepted protocol stays on the port's line setting 1.
    QTest::newRow("protocol 1, accepted")
        << QByteArray("pushButtonSetProtokoll") << QByteArray("comboBoxProtokoll")
        << QByteArray("currentIndex") << QVariant(1) << QByteArray("/?!SETMETERPROTOCOL!1") << ack
        << acceptedText << protocolStatus;
    // The accepted row before it and this refusal both leave the port on its line setting, which
    // the test checks for each row.
    QTest::newRow("protocol 2, refused")
        << QByteArray("pushButtonSetProtokoll") << QByteArray("comboBoxProtokoll")
        << QByteArray("currentIndex") << QVariant(2) << QByteArray("/?!SETMETERPROTOCOL!2") << refusal
        << refusedText << protocolStatus;
    // Without a current item the index -1 goes out as it is; the tool sends it and leaves the
    // refusal to the device.
    QTest::newRow("protocol without current item")
        << QByteArray("pushButtonSetProtokoll") << QByteArray("comboBoxProtokoll")
        << QByteArray("currentIndex") << QVariant(-1) << QByteArray("/?!SETMETERPROTOCOL!-1") << refusal
        << refusedText << protocolStatus;
    // Sends the entry's text, while the protocol, tx power and gain rows send the index.
    QTest::newRow("impulses 1000: the text, not the index")
        << QByteArray("pushButtonSetBezugImpulse") << QByteArray("comboBoxBezugImpulse")
        << QByteArray("currentText") << QVariant(QStringLiteral("1000")) << QByteArray("/?!SET300IMP!1000")
        << ack << acceptedText << impulseStatus;
    // With both tokens in one answer the refusal wins, even when the acknowledge comes first.
    QTest::newRow("impulses 10, both tokens")
        << QByteArray("pushButtonSetBezugImpulse") << QByteArray("comboBoxBezugImpulse")
        << QByteArray("currentText") << QVariant(QStringLiteral("10")) << QByteArray("/?!SET300IMP!10")
        << QByteArray("ACK\r\nVALUE_NOT_VALID") << refusedText << impulseStatus;
    // The reading is written with four decimals: 0 becomes "0.0000".
    QTest::newRow("reading 0") << QByteArray("pushButtonSetBezugZaehlerstand")
                               << QByteArray("doubleSpinBoxBezugZaehlerstand") << QByteArray("value")
                               << QVariant(0.0) << QByteArray("/?!SET300CNT!0.0000") << ack << acceptedText
                               << readingStatus;
    // The decimal separator is a point and there is no grouping: 12345.5 becomes "12345.5000".
    QTest::newRow("reading 12345.5") << QByteArray("pushButtonSetBezugZaehlerstand")
                                     << QByteArray("doubleSpinBoxBezugZaehlerstand") << QByteArray("value")
                                     << QVariant(12345.5) << QByteArray("/?!SET300CNT!12345.5000") << ack
                                     << acceptedText << readingStatus;
    // The explicit length of 28 is needed because the reply starts with a zero byte, at which a
    // plain literal would end. The token has to be found behind the noise.
    QTest::newRow("reading at its maximum, refused after noise")
        << QByteArray("pushButtonSetBezugZaehlerstand") << QByteArray("doubleSpinBoxBezugZaehlerstand")
        << QByteArray("value") << QVariant(9999999.9999) << QByteArray("/?!SET300CNT!9999999.9999")
        << QByteArray("\x00\xff garbage VALUE_NOT_VALID\r\n", 28) << refusedText << readingStatus;
    QTest::newRow("address 255") << QByteArray("pushButtonSetDeviceAddress")
                                 << QByteArray("spinBoxDeviceAddress") << QByteArray("value") << QVariant(255)
                                 << QByteArray("/?!SETDEVADDR!255") << ack << acceptedText << addressStatus;
    // The lower end of the address range; the row before covers the upper end.
    QTest::newRow("address 1, refused")
        << QByteArray("pushButtonSetDeviceAddress") << QByteArray("spinBoxDeviceAddress")
        << QByteArray("value") << QVariant(1) << QByteArray("/?!SETDEVADDR!1") << refusal << refusedText
        << addressStatus;
    // The index counts from 0 and the channel from 1, so index 2 is sent as 3.
    QTest::newRow("channel \"3 - 2.408 GHz\"")
        << QByteArray("pushButtonSetWifiChannel") << QByteArray("comboBoxWifiChannel")
        << QByteArray("currentIndex") << QVariant(2) << QByteArray("/?!SETWIFICHANNEL!3") << ack
        << acceptedText << channelStatus;
    // The same offset turns index -1 into channel 0, not into "-1" as for protocol and tx power.
    QTest::newRow("channel without current item")
        << QByteArray("pushButtonSetWifiChannel") << QByteArray("comboBoxWifiChannel")
        << QByteArray("currentIndex") << QVariant(-1) << QByteArray("/?!SETWIFICHANNEL!0") << refusal
        << refusedText << channelStatus;
    // The acknowledge counts wherever it stands in the answer, not just at its start.
    QTest::newRow("tx power 3, ACK after noise")
        << QByteArray("pushButtonSetWifiTxPower") << QByteArray("comboBoxWifiTxPower")
        << QByteArray("currentIndex") << QVariant(3) << QByteArray("/?!SETWIFITXPOWER!3")
        << QByteArray("xxACK\r\n") << acceptedText << txPowerStatus;
    QTest::newRow("tx power without current item")
        << QByteArray("pushButtonSetWifiTxPower") << QByteArray("comboBoxWifiTxPower")
        << QByteArray("currentIndex") << QVariant(-1) << QByteArray("/?!SETWIFITXPOWER!-1") << refusal
        << refusedText << txPowerStatus;
    QTest::newRow("gain 1") << QByteArray("pushButtonSetWifiGain") << QByteArray("comboBoxWifiGain")
                            << QByteArray("currentIndex") << QVariant(1) << QByteArray("/?!SETWIFIGAIN!1")
                            << ack << acceptedText << gainStatus;
    // The refusal also wins when it comes first and runs into the acknowledge without a separator.
    QTest::newRow("gain 0, refusal before ACK")
        << QByteArray("pushButtonSetWifiGain") << QByteArray("comboBoxWifiGain") << QByteArray("currentIndex")
        << QVariant(0) << QByteArray("/?!SETWIFIGAIN!0") << QByteArray("VALUE_NOT_VALIDACK\r\n")
        << refusedText << gainStatus;
}

void TestSettingsWrite::setButtonSendsOneFrame()
{
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, control);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, setting);
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    QFETCH(QString, boxText);
    QFETCH(QString, statusText);

    QWidget *widget = bench->widget<QWidget>(control.constData());
    QVERIFY(widget);
    // setProperty() returns false for a property the widget's class doesn't declare, so a misspelt
    // name in the table is caught here.
    QVERIFY(widget->setProperty(property.constData(), setting));
    // Reading the value back catches one that the control cut to its range or that has no entry in
    // the list.
    QCOMPARE(widget->property(property.constData()), setting);
    const SimDevice::LineSetting lineBefore = bench->device().toolLineSetting();
    // Gives the row's reply to whatever frame arrives; a wrong frame is found by the comparison
    // below.
    bench->setResponder([reply](const QByteArray &) -> std::optional<QByteArray> { return reply; });

    const SettingsBench::ClickResult result = bench->click(button.constData());

    // A refusal is not retried and an answer ends the attempts: one frame either way.
    QCOMPARE(bench->device().frames(), QList<QByteArray>({frame}));
    QCOMPARE(result.boxes.size(), 1);
    const SettingsBench::Box box = result.boxes.first();
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, boxText);
    // Acceptance alone gets the information icon; a refusal is critical.
    QCOMPARE(box.icon, boxText == acceptedText ? QMessageBox::Information : QMessageBox::Critical);
    QVERIFY2(!box.waitCursor, "the cursor is restored before the box");
    // The status text is still shown while the box is open and is cleared after it.
    QCOMPARE(box.statusText, statusText);

    // While the exchange ran: status text shown, wait cursor, controls locked.
    bool sawExchange = false;
    // The read button is locked in each pass, but the wait cursor is demanded only while the
    // status text shows. Without the flag the loop would also succeed if the text had never
    // appeared.
    for (const SettingsBench::Pass &pass : result.passes) {
        QVERIFY(!pass.readButtonEnabled);
        if (pass.statusText == statusText) {
            QVERIFY(pass.waitCursor);
            sawExchange = true;
        }
    }
    QVERIFY(sawExchange);

    QCOMPARE(bench->statusTextLabel()->text(), QString());
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(bench->setButtonsEnabled(true));
    // A write, accepted or refused, leaves the control as the user set it.
    QCOMPARE(widget->property(property.constData()), setting);
    // Holds for the accepted protocol row too, since protocol 1 is the one the port already runs
    // on.
    QVERIFY(sameSetting(bench->device().toolLineSetting(), lineBefore));
}

void TestSettingsWrite::acceptedProtocolMovesThePort()
{
    const SimDevice::LineSetting line1 = bench->device().toolLineSetting();
    // The starting point, from protocol 1 in deviceState(). It would fail here if an earlier test
    // had left another protocol behind.
    QCOMPARE(describe(line1), QStringLiteral("9600 7E"));

    // No responder is set, so the device takes protocol 0 itself, and the tool has to follow from
    // 9600 to 300 baud to be understood again.
    bench->widget<QComboBox>("comboBoxProtokoll")->setCurrentIndex(0);
    SettingsBench::ClickResult result = bench->click("pushButtonSetProtokoll");
    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text, acceptedText);
    QCOMPARE(bench->device().state().protocol, 0);
    QCOMPARE(describe(bench->device().toolLineSetting()), QStringLiteral("300 7E"));
    // Looks at the last recorded change, while the line above asks for the current setting; both
    // must agree.
    QCOMPARE(describe(bench->device().lineSettingHistory().last()), QStringLiteral("300 7E"));

    // The next readout is exchanged on the new line setting.
    bench->clearFrames();
    // Puts the box on a wrong entry first, so that index 0 after the readout can come only from
    // the device.
    bench->widget<QComboBox>("comboBoxProtokoll")->setCurrentIndex(2);
    result = bench->click("pushButtonReadSettings");
    QVERIFY(result.boxes.isEmpty());
    // One frame for each row, so the slow line causes no repeated commands.
    QCOMPARE(bench->device().frames().size(), 8);
    QCOMPARE(bench->widget<QComboBox>("comboBoxProtokoll")->currentIndex(), 0);

    // And back, on the slow line.
    bench->widget<QComboBox>("comboBoxProtokoll")->setCurrentIndex(1);
    // The tests after this one expect protocol 1 and 9600 7E, so the way back is part of what they
    // need.
    result = bench->click("pushButtonSetProtokoll");
    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text, acceptedText);
    QCOMPARE(bench->device().state().protocol, 1);
    QCOMPARE(describe(bench->device().toolLineSetting()), QStringLiteral("9600 7E"));
}

void TestSettingsWrite::refusedProtocolKeepsThePort()
{
    // The length of the history is compared later, which also reveals a switch that was undone
    // again and wouldn't show in the final setting.
    const QList<SimDevice::LineSetting> historyBefore = bench->device().lineSettingHistory();
    bench->setResponder([](const QByteArray &frame) -> std::optional<QByteArray> {
        if (frame.startsWith("/?!SETMETERPROTOCOL!"))
            return QByteArray("VALUE_NOT_VALID");
        // Other frames still get the device's own answer.
        return std::nullopt;
    });
    bench->widget<QComboBox>("comboBoxProtokoll")->setCurrentIndex(2);

    const SettingsBench::ClickResult result = bench->click("pushButtonSetProtokoll");

    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text, refusedText);
    // A refusal is an answer, so the command goes out once.
    QCOMPARE(bench->device().frames(), QList<QByteArray>({"/?!SETMETERPROTOCOL!2"}));
    QCOMPARE(bench->device().lineSettingHistory().size(), historyBefore.size());
    QCOMPARE(describe(bench->device().toolLineSetting()), QStringLiteral("9600 7E"));
    // The responder answered in the device's place, so its protocol must still be the old one.
    QCOMPARE(bench->device().state().protocol, 1);
}

void TestSettingsWrite::disconnectBeforeTheExchangeFailsAtOnce()
{
    QAbstractButton *connectButton = bench->widget<QAbstractButton>("C_Verbinden");
    bool clicked = false;
    // The user presses "Verbindung trennen" while the write paints its status text.
    bench->setOnPass([&](const SettingsBench::Pass &pass) {
        // The flag keeps a later pass with the same text from clicking again, which would reopen
        // the port.
        if (!clicked && pass.statusText == QStringLiteral("Schreibe Geräteadresse...")) {
            clicked = true;
            connectButton->click();
        }
    });

    // The exchange trace says when a wait ran out: none may, on the closed port.
    QLoggingCategory::setFilterRules(QStringLiteral("veltrana.link.debug=true"));
    const SettingsBench::ClickResult result = bench->click("pushButtonSetDeviceAddress");
    // Ends the trace before the checks, which may leave the function early.
    QLoggingCategory::setFilterRules(QString());

    QVERIFY(clicked);
    QCOMPARE(bench->connectCaption(), QStringLiteral("Verbinden"));
    // The port closes before the first attempt writes, so no frame at all may reach the device.
    QVERIFY(bench->device().frames().isEmpty());
    QCOMPARE(result.boxes.size(), 1);
    // A closed port is reported with the same text as a device that doesn't answer.
    QCOMPARE(result.boxes.first().text, noReplyText);
    QCOMPARE(result.boxes.first().icon, QMessageBox::Critical);
    // None of the three attempts waited for a reply.
    QCOMPARE(result.debugMessages.filter(QStringLiteral("reply")), QStringList());
    QCOMPARE(bench->statusTextLabel()->text(), QString());
    QVERIFY(!QGuiApplication::overrideCursor());
    // Leaves an open connection to the next test, though with the set buttons locked until a
    // readout.
    QVERIFY(bench->connectDevice());
}

// The device acknowledges a write twice, the copy arriving after the exchange; it refuses the next write a
// little late. The copy must not pass for the acceptance of that write, nor move the port to a protocol the
// device never took.
void TestSettingsWrite::lateRefusalAfterADoubledAcceptance()
{
    // A connect leaves the set buttons to the next readout.
    if (!bench->setButtonsEnabled(true))
        QVERIFY(bench->click("pushButtonReadSettings").boxes.isEmpty());
    QVERIFY(bench->setButtonsEnabled(true));
    SimDevice::Faults doubled;
    // The copy follows after 300 ms, when the tool has its answer and the exchange is over.
    doubled.repeatAfterMs = 300;
    bench->device().setFaults(doubled);
    bench->widget<QSpinBox>("spinBoxDeviceAddress")->setValue(23);
    // Taken before the click so that replies of earlier exchanges can't satisfy the wait below.
    // The steady clock in nanoseconds is what the device's time stamp is compared with.
    const qint64 clickedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    SettingsBench::ClickResult result = bench->click("pushButtonSetDeviceAddress");
    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text, acceptedText);
    QCOMPARE(bench->device().state().address, 23);
    // The device is done once the copy is out; the tool has read nothing since.
    QTRY_VERIFY_WITH_TIMEOUT(bench->device().lastReplyEndNs() > clickedNs, 3000);
    // From here on the device answers once, so the old copy is the one stray acknowledge in play.
    bench->device().setFaults(SimDevice::Faults());

    const QList<SimDevice::LineSetting> historyBefore = bench->device().lineSettingHistory();
    bench->setResponder([](const QByteArray &frame) -> std::optional<QByteArray> {
        if (!frame.startsWith("/?!SETMETERPROTOCOL!"))
            return std::nullopt;
        // The delay leaves the copy alone in the port for a while. If the refusal arrived together
        // with it, the refusal would win anyway and the test would prove nothing.
        QThread::msleep(300);
        return QByteArray("VALUE_NOT_VALID");
    });
    bench->clearFrames();
    // Protocol 2 differs from the current one, so taking the copy for an acceptance would move the
    // port away from 9600 7E.
    bench->widget<QComboBox>("comboBoxProtokoll")->setCurrentIndex(2);
    result = bench->click("pushButtonSetProtokoll");

    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text, refusedText);
    QCOMPARE(result.boxes.first().icon, QMessageBox::Critical);
    // One frame: the copy is dropped without costing an attempt.
    QCOMPARE(bench->device().frames(), QList<QByteArray>({"/?!SETMETERPROTOCOL!2"}));
    // An unchanged count rules out even a short switch to the other line setting.
    QCOMPARE(bench->device().lineSettingHistory().size(), historyBefore.size());
    QCOMPARE(describe(bench->device().toolLineSetting()), QStringLiteral("9600 7E"));
    QCOMPARE(bench->device().state().protocol, 1);
}

QTEST_MAIN(TestSettingsWrite)
#include "tst_settings_write.moc"
