/*
 * Runs whole settings readouts against a simulated device and checks the frames and their spacing,
 * the status texts, the locks during the run, the error box and the final control contents. The
 * bench is shared but not connected at the start, so the tests begin with reconnect() and the
 * device state they need. init() clears what an earlier test hooked in. Expected contents are
 * built by laying the device's values over the presets for those rows that were read, which shows
 * both a missed row and one changed by mistake.
 */
#include "settingsbench.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QtTest>

#include <atomic>
#include <memory>

// Needed for the QTest column that carries the variant.
Q_DECLARE_METATYPE(SimDevice::Variant)

namespace {

// The order counts: it is the order in which the tool must ask, allStatusTexts is matched to it by
// index, and the first four entries are the rows a basic device has.
const QList<QByteArray> allReadFrames = {"/?!METERPROTOCOL!", "/?!300IMP!",  "/?!300CNT!",
                                         "/?!170POW!",        "/?!DEVADDR!", "/?!WIFICHANNEL!",
                                         "/?!WIFITXPOWER!",   "/?!WIFIGAIN!"};
// Text i belongs to frame i of allReadFrames; a change to one list needs the same change in the
// other.
const QStringList allStatusTexts = {
    QStringLiteral("Lese Protokoll..."),          QStringLiteral("Lese 3.0.0 Impulse..."),
    QStringLiteral("Lese 3.0.0 Zählerstand..."),  QStringLiteral("Lese 1.7.0 m3/h..."),
    QStringLiteral("Lese Geräteadresse..."),      QStringLiteral("Lese Funk Kanal..."),
    QStringLiteral("Lese Funk Sendeleistung..."), QStringLiteral("Lese Funk Gain...")};
const QString failureText = QStringLiteral("Fehler! Einstellungen konnten nicht erfolgreich gelesen werden!");
// Debug messages of the tool. This one comes once for an attempt that gets bytes at all, the next
// one when the reply is complete, so the two lists of them below also count attempts.
const QString dataAvailable = QStringLiteral("DATA AVAILABLE!");
const QString received = QStringLiteral("RECEIVED!");

// Variant and version are set independently, so the caller must pass a pair that belongs together,
// such as WS with "1.05WS".
SimDevice::State deviceState(SimDevice::Variant variant, const QByteArray &version)
{
    SimDevice::State state;
    state.variant = variant;
    state.version = version;
    state.protocol = 1;
    state.impulses = 500;
    state.meterReading = 4711.1234;
    state.flow = 12.5;
    state.address = 42;
    state.channel = 7;
    state.txPower = 2;
    state.gain = 1;
    return state;
}

// Differs from deviceState() in every control.
SettingsBench::Controls presetControls()
{
    SettingsBench::Controls controls;
    controls.protocolIndex = 0;
    controls.impulseText = QStringLiteral("10");
    controls.meterReading = 1.0;
    controls.flow = 2.0;
    controls.address = 1;
    controls.channelIndex = 0;
    controls.txPowerIndex = 0;
    controls.gainIndex = 0;
    return controls;
}

// Copies the rows listed in `read` (by read frame) from `from` into `into`.
SettingsBench::Controls withRows(SettingsBench::Controls into, const SettingsBench::Controls &from,
                                 const QList<QByteArray> &read)
{
    // A frame missing from `read` leaves the value of `into`. For a basic device the rows from the
    // address on therefore keep their presets.
    if (read.contains("/?!METERPROTOCOL!"))
        into.protocolIndex = from.protocolIndex;
    if (read.contains("/?!300IMP!"))
        into.impulseText = from.impulseText;
    if (read.contains("/?!300CNT!"))
        into.meterReading = from.meterReading;
    if (read.contains("/?!170POW!"))
        into.flow = from.flow;
    if (read.contains("/?!DEVADDR!"))
        into.address = from.address;
    if (read.contains("/?!WIFICHANNEL!"))
        into.channelIndex = from.channelIndex;
    if (read.contains("/?!WIFITXPOWER!"))
        into.txPowerIndex = from.txPowerIndex;
    if (read.contains("/?!WIFIGAIN!"))
        into.gainIndex = from.gainIndex;
    return into;
}

QStringList statusTextsShown(const QList<SettingsBench::Pass> &passes)
{
    QStringList texts;
    for (const SettingsBench::Pass &pass : passes) {
        // The same text is seen in many passes, so repeats in a row count once and empty texts are
        // skipped: A, A, empty, A, B gives A, B.
        if (!pass.statusText.isEmpty() && (texts.isEmpty() || texts.last() != pass.statusText))
            texts.append(pass.statusText);
    }
    return texts;
}

QStringList diagnostics(const QStringList &messages)
{
    QStringList kept;
    for (const QString &message : messages) {
        // Compares whole messages and keeps their order, so other debug output can't disturb the
        // counts.
        if (message == dataAvailable || message == received)
            kept.append(message);
    }
    return kept;
}

} // namespace

class TestSettingsReadout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void readsTheRowsOfEachVariant_data();
    void readsTheRowsOfEachVariant();
    void rowWithoutCompleteReplyEndsTheReadout();
    void disconnectInsideReadoutFailsAtOnce();
    void lateCopiesStayWithTheirRow();

private:
    // The connection and the device state carry over from test to test, which is why the tests
    // reconnect before they rely on either.
    std::unique_ptr<SettingsBench> bench;
};

void TestSettingsReadout::initTestCase()
{
    bench = std::make_unique<SettingsBench>(QStringLiteral("ttyUSB50"),
                                            deviceState(SimDevice::Variant::W, "1.05W"));
    QVERIFY(bench->isReady());
    // Checked once here, because the tests use the label without asking again.
    QVERIFY(bench->statusTextLabel());
}

void TestSettingsReadout::cleanupTestCase()
{
    bench.reset();
}

// Runs before every test and data row. A test that ends at a failing check skips its own clean-up,
// and a pass hook left behind would still refer to that test's local variables.
void TestSettingsReadout::init()
{
    bench->setResponder(nullptr);
    bench->setOnPass(nullptr);
    bench->device().setFaults(SimDevice::Faults());
}

void TestSettingsReadout::readsTheRowsOfEachVariant_data()
{
    QTest::addColumn<SimDevice::Variant>("variant");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QList<QByteArray>>("frames");

    QTest::newRow("W: all eight rows") << SimDevice::Variant::W << QByteArray("1.05W") << allReadFrames;
    QList<QByteArray> withoutImpulses = allReadFrames;
    // Leaves seven frames in unchanged order.
    withoutImpulses.removeAll("/?!300IMP!");
    QTest::newRow("WS: no impulses") << SimDevice::Variant::WS << QByteArray("1.05WS") << withoutImpulses;
    // mid(0, 4) keeps protocol, impulses, reading and flow; the device address goes together with
    // the radio rows.
    QTest::newRow("basic: no radio rows")
        << SimDevice::Variant::Basic << QByteArray("1.05") << allReadFrames.mid(0, 4);
}

void TestSettingsReadout::readsTheRowsOfEachVariant()
{
    QFETCH(SimDevice::Variant, variant);
    QFETCH(QByteArray, version);
    QFETCH(QList<QByteArray>, frames);

    const SimDevice::State state = deviceState(variant, version);
    QVERIFY(bench->reconnect(state));
    // The call reports whether the set buttons have the given state; it doesn't switch them.
    QVERIFY2(bench->setButtonsEnabled(false), "set buttons must wait for a readout after connecting");
    bench->setControls(presetControls());
    bench->clearFrames();

    const SettingsBench::ClickResult result = bench->click("pushButtonReadSettings");

    QCOMPARE(bench->device().frames(), frames);
    const QList<SettingsBench::TimedFrame> timed = bench->timedFrames();
    QCOMPARE(timed.size(), frames.size());
    // Eight frames have seven gaps, so the pause after the last row shows only in the total time
    // below. The limit of 990 ms leaves a little room under the nominal 1000 ms for inexact time
    // stamps.
    for (int i = 1; i < timed.size(); ++i) {
        const qint64 gapMs = (timed.at(i).ns - timed.at(i - 1).ns) / 1000000;
        QVERIFY2(gapMs >= 990, qPrintable(QStringLiteral("only %1 ms before %2")
                                              .arg(gapMs)
                                              .arg(QString::fromLatin1(timed.at(i).frame))));
    }
    // A pause after every row read.
    QVERIFY2(result.elapsedMs >= 1000 * frames.size(), qPrintable(QString::number(result.elapsedMs)));

    // For a WS device the impulses must still show the preset "10", since that row isn't asked
    // for.
    const SettingsBench::Controls expected =
        withRows(presetControls(), SettingsBench::controlsFor(state), frames);
    QVERIFY2(bench->controls() == expected,
             qPrintable(bench->controls().describe() + QStringLiteral(" <> ") + expected.describe()));

    QStringList texts;
    // Finds the text through the frame's place in the full list: "/?!170POW!" is at index 3, so
    // "Lese 1.7.0 m3/h..." is expected.
    for (const QByteArray &frame : frames)
        texts.append(allStatusTexts.at(allReadFrames.indexOf(frame)));
    QCOMPARE(statusTextsShown(result.passes), texts);
    // Holds for each recorded pass, so the wait cursor and the lock on the read button may not
    // lapse between two rows.
    for (const SettingsBench::Pass &pass : result.passes) {
        QVERIFY(pass.waitCursor);
        QVERIFY(!pass.readButtonEnabled);
    }

    QStringList expectedDiagnostics;
    // One pair for each row, sixteen messages for a W device; a repeated attempt would add to
    // them.
    for (int i = 0; i < frames.size(); ++i)
        expectedDiagnostics << dataAvailable << received;
    QCOMPARE(diagnostics(result.debugMessages), expectedDiagnostics);

    QVERIFY(result.boxes.isEmpty());
    // Once the click has returned, the status text and the cursor must be reset, and the set
    // buttons are released by the readout.
    QCOMPARE(bench->statusTextLabel()->text(), QString());
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(bench->setButtonsEnabled(true));
}

void TestSettingsReadout::rowWithoutCompleteReplyEndsTheReadout()
{
    const SimDevice::State state = deviceState(SimDevice::Variant::W, "1.05W");
    QVERIFY(bench->reconnect(state));
    bench->setControls(presetControls());
    bench->clearFrames();
    // Three kinds of incomplete answer to the third row: no closing line end, a refusal token, silence.
    auto attempts = std::make_shared<std::atomic_int>(0);
    // The responder shares ownership of the counter because it stays installed after this test
    // returns, until the next init() or the end of the bench. Frames other than the third row's go
    // to the device's own answer through std::nullopt.
    bench->setResponder([attempts](const QByteArray &frame) -> std::optional<QByteArray> {
        if (frame != "/?!300CNT!")
            return std::nullopt;
        switch ((*attempts)++) {
        case 0:
            // Acknowledge and value are there, but without the closing line end the value may
            // still be growing, so it must not be taken as 123.
            return QByteArray("ACK\r\n123");
        case 1:
            // A readout doesn't take the refusal token as a final answer but tries again, unlike a
            // write.
            return QByteArray("VALUE_NOT_VALID\r\n");
        default:
            // An empty answer is silence; std::nullopt would let the device reply normally.
            return QByteArray();
        }
    });

    const SettingsBench::ClickResult result = bench->click("pushButtonReadSettings");
    // Gives a frame sent too many the time to arrive before the list is compared.
    QTest::qWait(300);

    // Two rows read, then three attempts at the third; the remaining five rows must not be asked
    // for.
    const QList<QByteArray> expectedFrames = {"/?!METERPROTOCOL!", "/?!300IMP!", "/?!300CNT!", "/?!300CNT!",
                                              "/?!300CNT!"};
    QCOMPARE(bench->device().frames(), expectedFrames);
    const QList<SettingsBench::TimedFrame> timed = bench->timedFrames();
    QCOMPARE(timed.size(), expectedFrames.size());
    // An incomplete reply is gathered for 51 polls (about 2.55 s) before the command goes out again.
    QVERIFY((timed.at(3).ns - timed.at(2).ns) / 1000000 >= 2400);
    // The refusal token is gathered just as long as the cut-off reply. The limit of 2400 ms stays
    // 150 ms below the nominal 51 * 50 ms = 2550 ms.
    QVERIFY((timed.at(4).ns - timed.at(3).ns) / 1000000 >= 2400);

    QCOMPARE(result.boxes.size(), 1);
    const SettingsBench::Box box = result.boxes.first();
    QCOMPARE(box.title, QStringLiteral("Veltrana Configtool"));
    QCOMPARE(box.text, failureText);
    QCOMPARE(box.icon, QMessageBox::Critical);
    // Differs from a write, where the cursor is restored before the box opens.
    QVERIFY2(box.waitCursor, "the box comes while the wait cursor is still set");
    QCOMPARE(box.statusText, QStringLiteral("Lese 3.0.0 Zählerstand..."));
    // The silent third attempt waits out its 3000 ms first-reply time-out.
    QVERIFY(box.atMs - (timed.at(4).ns - timed.at(0).ns) / 1000000 >= 2900);

    // What was read before the failure stays in the controls. The reading keeps its preset 1.0
    // although "123" did arrive.
    SettingsBench::Controls expected = presetControls();
    const SettingsBench::Controls fromDevice = SettingsBench::controlsFor(state);
    expected.protocolIndex = fromDevice.protocolIndex;
    expected.impulseText = fromDevice.impulseText;
    QVERIFY2(bench->controls() == expected,
             qPrintable(bench->controls().describe() + QStringLiteral(" <> ") + expected.describe()));

    // Two pairs from the good rows, then bytes without a complete reply from attempts one and two;
    // the silent third attempt adds nothing.
    QCOMPARE(diagnostics(result.debugMessages),
             QStringList({dataAvailable, received, dataAvailable, received, dataAvailable, dataAvailable}));
    QCOMPARE(bench->statusTextLabel()->text(), QString());
    QVERIFY(!QGuiApplication::overrideCursor());
    // A failed readout releases the set buttons too.
    QVERIFY(bench->setButtonsEnabled(true));
}

void TestSettingsReadout::disconnectInsideReadoutFailsAtOnce()
{
    const SimDevice::State state = deviceState(SimDevice::Variant::W, "1.05W");
    QVERIFY(bench->reconnect(state));
    bench->clearFrames();

    bool disconnected = false;
    QAbstractButton *connectButton = bench->widget<QAbstractButton>("C_Verbinden");
    // The user presses "Verbindung trennen" while the third row paints its status text.
    bench->setOnPass([&](const SettingsBench::Pass &pass) {
        // The flag limits this to one click: more passes can show the same text, and a second
        // click on the button would connect again.
        if (!disconnected && pass.statusText == QStringLiteral("Lese 3.0.0 Zählerstand...")) {
            disconnected = true;
            connectButton->click();
        }
    });

    // The exchange trace says when a wait ran out: none may, on the closed port.
    QLoggingCategory::setFilterRules(QStringLiteral("veltrana.link.debug=true"));
    const SettingsBench::ClickResult result = bench->click("pushButtonReadSettings");
    // Empty rules drop the trace again before a failing check can leave the function, so later
    // tests run without it.
    QLoggingCategory::setFilterRules(QString());
    // The hook refers to local variables of this test and must go before they do.
    bench->setOnPass(nullptr);

    QVERIFY(disconnected);
    QCOMPARE(bench->connectCaption(), QStringLiteral("Verbinden"));
    // Only the attempt under way may have written its frame (whether the event pass sent it before the port
    // closed is up to Qt); the closed port takes no more.
    const QList<QByteArray> frames = bench->device().frames();
    // The first two frames are certain; the third is judged separately because it may or may not
    // have gone out.
    QCOMPARE(frames.mid(0, 2), QList<QByteArray>({"/?!METERPROTOCOL!", "/?!300IMP!"}));
    QVERIFY2(frames.size() == 2 || (frames.size() == 3 && frames.last() == "/?!300CNT!"),
             qPrintable(QString::number(frames.size())));
    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text, failureText);
    QCOMPARE(result.boxes.first().icon, QMessageBox::Critical);
    // Neither the attempt under way nor the remaining ones wait on the closed port: the two rows before
    // had their replies, and no wait ran out after them.
    QCOMPARE(result.debugMessages.filter(QStringLiteral(": reply \"ACK")).size(), 2);
    // filter() returns the matching messages, so an empty list means that none of them reported a
    // wait that ran out.
    QCOMPARE(result.debugMessages.filter(QStringLiteral("no reply")), QStringList());
    QCOMPARE(result.debugMessages.filter(QStringLiteral("incomplete reply")), QStringList());
    QCOMPARE(bench->statusTextLabel()->text(), QString());
    QVERIFY(!QGuiApplication::overrideCursor());

    // The port is free again: connecting works at once.
    QVERIFY(bench->connectDevice());
}

// Every answer comes twice, the copy during the pause after its row: each row discards what is left before
// its command, so no control gets the row before's value.
void TestSettingsReadout::lateCopiesStayWithTheirRow()
{
    const SimDevice::State state = deviceState(SimDevice::Variant::W, "1.05W");
    QVERIFY(bench->reconnect(state));
    bench->setControls(presetControls());
    bench->clearFrames();
    SimDevice::Faults doubled;
    // 200 ms puts the copy inside the pause of about a second, so it lies waiting in the port when
    // the next command is due.
    doubled.repeatAfterMs = 200;
    bench->device().setFaults(doubled);

    const SettingsBench::ClickResult result = bench->click("pushButtonReadSettings");

    QVERIFY(result.boxes.isEmpty());
    // Exactly one frame for each row: the leftovers neither spoil a reply nor cause a second
    // attempt.
    QCOMPARE(bench->device().frames(), allReadFrames);
    // A W device is asked for all eight rows, so no preset may remain.
    const SettingsBench::Controls expected = SettingsBench::controlsFor(state);
    QVERIFY2(bench->controls() == expected,
             qPrintable(bench->controls().describe() + QStringLiteral(" <> ") + expected.describe()));
}

QTEST_MAIN(TestSettingsReadout)
#include "tst_settings_readout.moc"
