/*
 * Clicks the connect button of the real main window against simulated serial devices and checks
 * both ends: what reached the line and what the user sees. A test plugs its devices into a
 * DeviceBench first, then creates a BoxCatcher and a ToolWindow, chooses a port and clicks. A
 * connect tries line settings 0, 1 and 2 in turn with one identify frame each, so the number of
 * frames and the settings passed tell how far it got. Message boxes end up in the watcher, where
 * the checks read their text, icon, parent and time. main() doubles as the entry of a helper
 * process that holds a port.
 */
#include "mainwindow.h"

#include "boxcatcher.h"
#include "devicebench.h"
#include "portholder.h"
#include "serialtalk.h"
#include "toolwindow.h"
#include "waitfor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScopeGuard>
#include <QPushButton>
#include <QSerialPort>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <stdlib.h>
#include <unistd.h>

namespace {

const QString title = QStringLiteral("Veltrana Configtool");
const QString noConnection = QStringLiteral("Keine Verbindung zur Veltrana!");
// Ends in a blank because portDoesNotOpen() expects the port's own error text directly behind it.
const QString openFailed = QStringLiteral("COM-Port konnte nicht geöffnet werden. ");
const QString choosePort = QStringLiteral("Bitte wählen Sie einen COM-Port.");

// These stay disabled right after a connect, although the configuration group itself becomes
// enabled.
const char *const setButtonNames[] = {"pushButtonSetDeviceAddress", "pushButtonSetWifiChannel",
                                      "pushButtonSetWifiTxPower",   "pushButtonSetWifiGain",
                                      "pushButtonSetBezugImpulse",  "pushButtonSetBezugZaehlerstand",
                                      "pushButtonSetProtokoll"};
// Hidden for WS, shown for Basic and W.
const char *const impulseWidgetNames[] = {"labelBezugImpulse", "comboBoxBezugImpulse",
                                          "pushButtonSetBezugImpulse", "pushButtonSetBezugZaehlerstand"};
// Hidden for Basic, shown for W and WS.
const char *const radioWidgetNames[] = {"labelFunkeinstellungen",
                                        "labelDeviceAddress",
                                        "labelWifiChannel",
                                        "labelWifiTxPower",
                                        "labelWifiGain",
                                        "comboBoxWifiChannel",
                                        "comboBoxWifiTxPower",
                                        "comboBoxWifiGain",
                                        "spinBoxDeviceAddress",
                                        "pushButtonSetDeviceAddress",
                                        "pushButtonSetWifiChannel",
                                        "pushButtonSetWifiTxPower",
                                        "pushButtonSetWifiGain"};
// Visible in every variant.
const char *const alwaysVisibleNames[] = {"doubleSpinBoxBezugZaehlerstand", "labelBezugZaehlerstand"};

// Selects the widget groups checkLayout() expects: Basic shows the impulse widgets, WS the radio
// widgets, W both. The values travel through the test table as int and are cast back before use.
enum Variant
{
    Basic,
    W,
    WS
};

// The line settings 0..2 the tool's port went through, from the first time it was on setting 0, in order and
// without repeats. What comes before is the port's raw-mode set-up on opening, which keeps whatever speed the
// pty last had.
QList<int> lineSettingsPassed(const QList<SimDevice::LineSetting> &history)
{
    QList<int> passed;
    for (const SimDevice::LineSetting &s : history) {
        const int index = line::protocolOf(s);
        // A negative index is a setting outside the three known ones. Settings that map to 2, 0,
        // 0, -1, 1 come back as 0, 1: the leading 2 is dropped because nothing has been recorded
        // yet, the second 0 is a repeat and -1 is skipped.
        if (index < 0 || (passed.isEmpty() && index != 0))
            continue;
        // Compares with the last entry alone, so a return to an earlier setting stays visible: 0,
        // 1, 0 gives three entries.
        if (passed.isEmpty() || passed.last() != index)
            passed << index;
    }
    return passed;
}

// The frames a connect sends in its first count attempts. The text is the same on every line
// setting, so a list comparison checks the number of attempts and their content at once.
QList<QByteArray> identifyFrames(int count)
{
    QList<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames << QByteArrayLiteral("/?!VERSION");
    return frames;
}

// QIcon has no comparison of its content, so icons are drawn at one fixed size and compared as
// images. An icon whose resource is missing gives a null image, and two null images are equal;
// initTestCase() rules that out.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(24, 24)).toImage();
}

// Derives the simulated variant from the version text. WS has to be looked for before W, since a
// text with WS also contains a W: "1.W05WS" becomes WS, "1.0W5" becomes W. The search respects
// letter case, so "1.05ws" is Basic.
SimDevice::State deviceState(int protocol, const QByteArray &version)
{
    SimDevice::State state;
    state.protocol = protocol;
    state.version = version;
    state.variant = version.contains("WS")  ? SimDevice::Variant::WS
                    : version.contains('W') ? SimDevice::Variant::W
                                            : SimDevice::Variant::Basic;
    return state;
}

} // namespace

// Being a macro, a failed check reports the line of the calling test and returns from that test,
// which a helper function could not do. The do-while makes it a single statement. The argument is
// evaluated several times, so pass a plain variable.
#define CHECK_DISCONNECTED(w)                                                                                \
    do {                                                                                                     \
        QCOMPARE((w).connect->text(), QStringLiteral("Verbinden"));                                          \
        QCOMPARE((w).connectionLabel->text(), QStringLiteral("nicht verbunden"));                            \
        QVERIFY(!(w).configuration->isEnabled());                                                            \
        QVERIFY((w).refresh->isEnabled());                                                                   \
        QVERIFY((w).port->isEnabled());                                                                      \
        QCOMPARE(iconImage((w).connect->icon()), iconImage(QIcon(QStringLiteral(":/Disconnect.ico"))));      \
    } while (false)

// Qt Test runs initTestCase() first and each test once per row of its _data function.
// checkLayout() stands outside the private slots section, which keeps it from being run as a test
// of its own.
class TestConnect : public QObject
{
    Q_OBJECT

private:
    void checkLayout(const ToolWindow &w, Variant variant);

private slots:
    void initTestCase();

    void identifiesOnEachLineSetting_data();
    void identifiesOnEachLineSetting();
    void silentDeviceFailsAndKeepsLastConnection();
    void connectAfterFailureStartsAtLineSettingZero();
    void portDoesNotOpen_data();
    void portDoesNotOpen();
    void noPortChosen_data();
    void noPortChosen();
    void laterMatchWins_data();
    void laterMatchWins();
    void disconnectSendsNothing();
    void unplugDuringIdentify_data();
    void unplugDuringIdentify();
    void badRepliesDuringIdentify_data();
    void badRepliesDuringIdentify();
};

// Each group is checked for being shown and for being hidden, with the widget's name as the
// failure message. A failed check returns from this function but not from its caller: the test is
// marked as failed and still goes on to its next lines.
void TestConnect::checkLayout(const ToolWindow &w, Variant variant)
{
    for (const char *name : impulseWidgetNames)
        QVERIFY2(w.shown(name) == (variant != WS), name);
    for (const char *name : radioWidgetNames)
        QVERIFY2(w.shown(name) == (variant != Basic), name);
    for (const char *name : alwaysVisibleNames)
        QVERIFY2(w.shown(name), name);
}

void TestConnect::initTestCase()
{
    // The icon checks compare images; they mean something only if the two icons exist and differ.
    const QImage connected = iconImage(QIcon(QStringLiteral(":/Connect.ico")));
    const QImage disconnected = iconImage(QIcon(QStringLiteral(":/Disconnect.ico")));
    QVERIFY(!connected.isNull());
    QVERIFY(!disconnected.isNull());
    QVERIFY(connected != disconnected);
}

void TestConnect::identifiesOnEachLineSetting_data()
{
    // Index of the line setting the device answers on. As the row names tell, 0 is 300 7E1, 1 is
    // 9600 7E1 and 2 is 9600 8N1.
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("variant");

    QTest::newRow("300 7E1, W variant") << 0 << QByteArray("1.05W") << QStringLiteral("1.05") << int(W);
    QTest::newRow("9600 7E1, WS variant") << 1 << QByteArray("1.05WS") << QStringLiteral("1.05") << int(WS);
    QTest::newRow("9600 8N1, basic variant")
        << 2 << QByteArray("1.05") << QStringLiteral("1.05") << int(Basic);
    // The variant letter counts wherever it stands and is cut out of the shown text, so "1.0W5"
    // reads 1.05.
    QTest::newRow("W inside the line") << 1 << QByteArray("1.0W5") << QStringLiteral("1.05") << int(W);
    // WS decides the variant even when a single W comes before it, and both are removed from the
    // shown text.
    QTest::newRow("WS and a single W") << 0 << QByteArray("1.W05WS") << QStringLiteral("1.05") << int(WS);
    // Small letters are ordinary text: they stay in the shown version and the layout is the basic
    // one.
    QTest::newRow("lower case is no variant")
        << 0 << QByteArray("1.05ws") << QStringLiteral("1.05ws") << int(Basic);
}

// Connects to a device that answers on the row's line setting, then checks the traffic, the time
// taken, the settings passed and the state of every control involved. A device on setting 2 must
// have seen three frames and the path 0, 1, 2.
void TestConnect::identifiesOnEachLineSetting()
{
    QFETCH(int, protocol);
    QFETCH(QByteArray, version);
    QFETCH(QString, shown);
    QFETCH(int, variant);

    const QString tty = QStringLiteral("ttyUSB20");
    DeviceBench bench;
    // Plugged in before the window is built, because the window fills its port list in its
    // constructor.
    QVERIFY(bench.plug(tty, deviceState(protocol, version)));
    SimDevice *device = bench.device(tty);
    QVERIFY(device);
    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    // Building the window already runs a port refresh, and that must not raise a box which would
    // later be taken for one of the connect.
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(w.connectionLabel->text(), QStringLiteral("nicht verbunden"));
    QVERIFY2(w.choose(tty), qPrintable(w.port->itemText(0)));

    const qint64 elapsed = w.click(watcher);
    // value(0) gives a default box when the list is empty, so the message text can be built in the
    // good case too; first() would need an entry.
    QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.boxes.value(0).text));

    // One identify frame per line setting tried, none after the one answered; each silent one cost the
    // 1.5 s first-reply wait.
    QCOMPARE(device->frames(), identifyFrames(protocol + 1));
    // 1450 instead of 1500 leaves 50 ms of slack per silent attempt. Setting 2 must take at least
    // 2900 ms, while setting 0 answers at once and has no lower bound.
    QVERIFY2(elapsed >= protocol * 1450, qPrintable(QString::number(elapsed)));
    QList<int> expectedPath;
    for (int i = 0; i <= protocol; ++i)
        expectedPath << i;
    QCOMPARE(lineSettingsPassed(device->lineSettingHistory()), expectedPath);
    // The path above shows what was tried; this shows that the port was left on the setting that
    // answered.
    QCOMPARE(line::protocolOf(device->toolLineSetting()), protocol);

    QCOMPARE(w.connect->text(), QStringLiteral("Verbindung trennen"));
    QCOMPARE(iconImage(w.connect->icon()), iconImage(QIcon(QStringLiteral(":/Connect.ico"))));
    QCOMPARE(w.connectionLabel->text(), QStringLiteral("verbunden mit ") + tty);
    QCOMPARE(w.firmware->text(), shown);
    QVERIFY(w.configuration->isEnabled());
    for (const char *name : setButtonNames)
        QVERIFY2(!w.widget(name)->isEnabled(), name);
    // Right after a connect, the port can't be changed and the list can't be refreshed; the
    // connect button stays usable for the disconnect.
    QVERIFY(!w.refresh->isEnabled());
    QVERIFY(!w.port->isEnabled());
    QVERIFY(w.connect->isEnabled());
    // A null pointer means that no wait cursor is left over from the attempts.
    QVERIFY(QApplication::overrideCursor() == nullptr);
    checkLayout(w, Variant(variant));
    QVERIFY(!line::portIsFree(tty));
}

// A device that never answers: three attempts of 1.5 s, then the box; the last connection's display stays.
void TestConnect::silentDeviceFailsAndKeepsLastConnection()
{
    const QString tty = QStringLiteral("ttyUSB21");
    DeviceBench bench;
    QVERIFY(bench.plug(tty, deviceState(1, "1.05WS")));
    SimDevice *device = bench.device(tty);
    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    QVERIFY(w.choose(tty));

    // A first, successful connect fills in the version and the WS layout, which the failing
    // connect below must leave as they are.
    w.click(watcher);
    QCOMPARE(w.connect->text(), QStringLiteral("Verbindung trennen"));
    w.click(watcher); // disconnect
    CHECK_DISCONNECTED(w);
    QCOMPARE(w.firmware->text(), QStringLiteral("1.05"));
    checkLayout(w, WS);

    device->setSilent(true);
    device->clearFrames();
    // The device records its settings across both connects. This length marks where the part of
    // the failing one begins.
    const int historyBefore = device->lineSettingHistory().size();
    w.click(watcher);

    QCOMPARE(watcher.boxes.size(), 1);
    const BoxCatcher::Box box = watcher.boxes.first();
    QCOMPARE(box.text, noConnection);
    QCOMPARE(box.title, title);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, &w.window);
    QVERIFY(box.cursorRestored);
    // Three attempts, one per line setting, each its 1.5 s first-reply wait, then no more.
    QVERIFY2(box.atMs >= 4400, qPrintable(QString::number(box.atMs)));
    QCOMPARE(device->frames(), identifyFrames(3));
    // Without mid() the path of the first connect would be in the list too. The new one starts at
    // 0 again although the last match was on setting 1.
    QCOMPARE(lineSettingsPassed(device->lineSettingHistory().mid(historyBefore)), (QList<int>{0, 1, 2}));

    CHECK_DISCONNECTED(w);
    QCOMPARE(w.firmware->text(), QStringLiteral("1.05"));
    checkLayout(w, WS);
    // Giving up has to close the port as well, or the next connect would find it in use.
    QVERIFY(line::portIsFree(tty));
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

// After a failed connect the next one begins again on line setting 0 and finds the device.
void TestConnect::connectAfterFailureStartsAtLineSettingZero()
{
    const QString tty = QStringLiteral("ttyUSB28");
    DeviceBench bench;
    QVERIFY(bench.plug(tty, deviceState(1, "1.05W")));
    SimDevice *device = bench.device(tty);
    // Silent from the start, so this window has never had a connection when the first click fails.
    device->setSilent(true);
    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    QVERIFY(w.choose(tty));

    w.click(watcher);
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes.first().text, noConnection);
    CHECK_DISCONNECTED(w);
    // Unlike after an earlier success, there is no version to keep, so the field has to be still
    // empty.
    QVERIFY(w.firmware->text().isEmpty());
    QCOMPARE(lineSettingsPassed(device->lineSettingHistory()), (QList<int>{0, 1, 2}));

    device->setSilent(false);
    device->clearFrames();
    const int historyBefore = device->lineSettingHistory().size();
    w.click(watcher);
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(w.connect->text(), QStringLiteral("Verbindung trennen"));
    // The device is on setting 1: one unanswered frame on setting 0, then the one that is
    // answered. A connect that carried on from setting 2 would show another path and count.
    QCOMPARE(device->frames(), identifyFrames(2));
    QCOMPARE(lineSettingsPassed(device->lineSettingHistory().mid(historyBefore)), (QList<int>{0, 1}));
    QCOMPARE(w.firmware->text(), QStringLiteral("1.05"));
}

void TestConnect::portDoesNotOpen_data()
{
    // Names the obstacle that the test body puts in the way; a value it does not recognise ends up
    // in its last branch, the vanished port.
    QTest::addColumn<QString>("how");
    QTest::newRow("held by another port object") << QStringLiteral("object");
    QTest::newRow("held by another process") << QStringLiteral("process");
    QTest::newRow("vanished after the refresh") << QStringLiteral("vanished");
}

// The obstacle is set up after the port has been chosen, so the window still offers a port that
// can no longer be opened. The box must then give the same reason as a direct attempt to open it,
// and the device must not have received anything.
void TestConnect::portDoesNotOpen()
{
    QFETCH(QString, how);

    const QString tty = QStringLiteral("ttyUSB23");
    DeviceBench bench;
    QVERIFY(bench.plug(tty, deviceState(1, "1.05W")));
    SimDevice *device = bench.device(tty);
    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    QVERIFY(w.choose(tty));

    // Declared outside the branches so that the port stays held during the click; the destructor
    // closes it when the test ends.
    QSerialPort holder(tty);
    PortHolder holderProcess;
    if (how == QLatin1String("object")) {
        QVERIFY2(holder.open(QIODevice::ReadWrite), qPrintable(holder.errorString()));
    } else if (how == QLatin1String("process")) {
        QVERIFY2(holderProcess.hold(tty), qPrintable(holderProcess.errorText()));
    } else {
        // No refresh follows, so the window's list still contains the adapter that is gone.
        QVERIFY(bench.testbed().removeAdapter(tty));
        device->unplug();
    }
    // Asked while the obstacle is in place and before the click. The expected text thus follows
    // the wording of the system the test runs on, and an empty text would mean that the obstacle
    // has no effect.
    const QString error = line::openErrorOf(tty);
    QVERIFY(!error.isEmpty());

    w.click(watcher);
    // Let go before the checks below, any of which may return early from the test.
    if (holderProcess.isHolding())
        QVERIFY(holderProcess.release());

    QCOMPARE(watcher.boxes.size(), 1);
    const BoxCatcher::Box box = watcher.boxes.first();
    QCOMPARE(box.text, openFailed + error);
    QCOMPARE(box.title, title);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, &w.window);
    QVERIFY(box.cursorRestored);
    CHECK_DISCONNECTED(w);
    QVERIFY(w.firmware->text().isEmpty());
    QVERIFY(device->frames().isEmpty());
}

void TestConnect::noPortChosen_data()
{
    QTest::addColumn<bool>("foreignAdapter");
    QTest::newRow("no adapter at all") << false;
    QTest::newRow("only an FTDI adapter of another product") << true;
}

// Clicks connect with an empty port list. Besides the box, the row with a foreign adapter checks
// that the tool does not touch that adapter.
void TestConnect::noPortChosen()
{
    QFETCH(bool, foreignAdapter);

    DeviceBench bench;
    SimDevice *device = nullptr;
    if (foreignAdapter) {
        // Takes the bench's usual adapter and changes the product alone, so the product is what
        // keeps the port out of the list.
        Testbed::Adapter foreign = DeviceBench::adapterNamed(QStringLiteral("ttyUSB24"));
        foreign.product = QStringLiteral("OTHER_THING");
        QVERIFY(bench.plug(foreign, deviceState(1, "1.05W")));
        device = bench.device(foreign.ttyName);
    }
    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    QCOMPARE(w.port->count(), 0);

    w.click(watcher);
    QCOMPARE(watcher.boxes.size(), 1);
    const BoxCatcher::Box box = watcher.boxes.first();
    QCOMPARE(box.text, choosePort);
    QCOMPARE(box.title, title);
    // A hint rather than an error, since nothing has been attempted yet.
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, &w.window);
    CHECK_DISCONNECTED(w);
    if (device) {
        // Something that should not happen gives no signal to wait for, so stray bytes get 200 ms
        // to arrive before the check.
        QThread::msleep(200);
        QVERIFY(device->frames().isEmpty());
        // Opening a port already applies a line setting, so an empty history shows that the port
        // was not even opened.
        QVERIFY(device->lineSettingHistory().isEmpty());
    }
}

void TestConnect::laterMatchWins_data()
{
    QTest::addColumn<QStringList>("listed"); // adapters in the order they are plugged in (and listed)
    QTest::addColumn<QString>("item");       // the port whose item the user picks
    QTest::addColumn<QString>("expected");

    const QString shortName = QStringLiteral("ttyUSB22");
    // Begins with the whole of the short name, so a search for the short name also succeeds in the
    // item of the long one.
    const QString longName = QStringLiteral("ttyUSB220");
    QTest::newRow("longer name listed later") << QStringList{shortName, longName} << longName << longName;
    // The pick and the result differ here: both names occur in the chosen item, and the short one
    // stands later in the list.
    QTest::newRow("longer name listed first") << QStringList{longName, shortName} << longName << shortName;
    // The item of the short name does not contain the long one, so there is just one match.
    QTest::newRow("item of the shorter name") << QStringList{shortName, longName} << shortName << shortName;
}

// The item "ttyUSB220 - ..." contains both port names; the entry that stands later in the list is taken.
void TestConnect::laterMatchWins()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, item);
    QFETCH(QString, expected);

    DeviceBench bench;
    for (const QString &tty : listed)
        QVERIFY(bench.plug(tty, deviceState(1, "1.05W")));
    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    QCOMPARE(w.port->count(), 2);
    // The expected results rest on the order of the list, so the order is checked before the
    // click.
    QVERIFY2(w.port->itemText(0).startsWith(listed.at(0) + QStringLiteral(" - ")),
             "the port list is not in plug-in order");
    QVERIFY(w.choose(item));

    w.click(watcher);
    QVERIFY(watcher.boxes.isEmpty());
    QCOMPARE(w.connectionLabel->text(), QStringLiteral("verbunden mit ") + expected);
    for (const QString &tty : listed) {
        const QList<QByteArray> frames = bench.device(tty)->frames();
        // Compares two truth values and so covers both directions: the expected device must have
        // received frames, the other one none.
        QCOMPARE(frames.isEmpty(), tty != expected);
    }
}

// A disconnect only closes the port and resets the controls; the form keeps the last variant and version.
void TestConnect::disconnectSendsNothing()
{
    const QString tty = QStringLiteral("ttyUSB25");
    DeviceBench bench;
    QVERIFY(bench.plug(tty, deviceState(2, "1.07W")));
    SimDevice *device = bench.device(tty);
    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    QVERIFY(w.choose(tty));
    w.click(watcher);
    QCOMPARE(w.connect->text(), QStringLiteral("Verbindung trennen"));
    // A marker text; if it is still there after the click, the disconnect has left the status line
    // alone.
    w.statusTextLabel->setText(QStringLiteral("status before"));

    // Drops the frames of the connect, so that whatever is recorded from here on belongs to the
    // disconnect.
    device->clearFrames();
    w.click(watcher);
    QVERIFY(watcher.boxes.isEmpty());
    QThread::msleep(200);
    QVERIFY(device->frames().isEmpty());

    CHECK_DISCONNECTED(w);
    for (const char *name :
         {"pushButtonSetBezugImpulse", "pushButtonSetBezugZaehlerstand", "pushButtonSetProtokoll"})
        QVERIFY2(!w.widget(name)->isEnabled(), name);
    QCOMPARE(w.firmware->text(), QStringLiteral("1.07"));
    QCOMPARE(w.statusTextLabel->text(), QStringLiteral("status before"));
    checkLayout(w, W);
    QVERIFY(line::portIsFree(tty));
}

void TestConnect::unplugDuringIdentify_data()
{
    QTest::addColumn<bool>("removeAdapter");
    // In this row the adapter stays in the system's listing although its device end is closed; the
    // other row takes both away.
    QTest::newRow("device end closed") << false;
    QTest::newRow("device end closed and adapter removed") << true;
}

// The cable is pulled while the first attempt waits: the designed failure, no hang; once the adapter is back,
// a refresh and a connect work again.
void TestConnect::unplugDuringIdentify()
{
    QFETCH(bool, removeAdapter);

    const QString tty = QStringLiteral("ttyUSB26");
    DeviceBench bench;
    QVERIFY(bench.plug(tty, deviceState(2, "1.05W")));
    SimDevice *device = bench.device(tty);
    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    QVERIFY(w.choose(tty));

    // click() keeps this thread busy until the connect is over, so the cable has to be pulled from
    // another one. It waits for the first identify frame and 300 ms more, which falls inside the
    // 1.5 s wait for a reply.
    std::thread puller([&] {
        if (!waitFor([device] { return !device->frames().isEmpty(); }, 5000))
            return;
        QThread::msleep(300);
        device->unplug();
        if (removeAdapter)
            bench.testbed().removeAdapter(tty);
    });
    w.click(watcher);
    // Joined before the checks: one that fails returns from the test, and destroying a thread that
    // is still joinable ends the whole program.
    puller.join();

    // The connect came back with its box: the pulled cable ended the attempts rather than holding them.
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes.first().text, noConnection);
    CHECK_DISCONNECTED(w);

    // Plug it in again under the same name.
    if (!removeAdapter)
        QVERIFY(bench.testbed().removeAdapter(tty));
    w.refresh->click();
    // With the adapter gone, the refresh must have removed its item, so choosing it has to fail.
    QVERIFY(!w.choose(tty));
    // Another line setting and version than before, so the display below can come only from the
    // new connection.
    QVERIFY(bench.plug(tty, deviceState(1, "1.06WS")));
    w.refresh->click();
    QVERIFY(w.choose(tty));
    w.click(watcher);
    QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.boxes.value(0).text));
    QCOMPARE(w.connectionLabel->text(), QStringLiteral("verbunden mit ") + tty);
    QCOMPARE(w.firmware->text(), QStringLiteral("1.06"));
    checkLayout(w, WS);
}

// What the device sends in place of a proper reply. Stream and SlowDrip are sent without regard to
// the tool's frames; the other kinds answer each frame through replyTo(). The values pass through
// the table as int.
enum BadReply
{
    Stream,
    SlowDrip,
    LongUnterminated,
    LongVersion,
    GarbageOnWrongSettings
};

void TestConnect::badRepliesDuringIdentify_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("shown"); // empty: the connect fails
    QTest::addColumn<int>("frames");    // identify attempts made
    // What the designed waits cost at least. Qt's serial waits count whole milliseconds and come back up to a
    // fraction of one early, so fifty 50 ms polls may end a few milliseconds short of 2500.
    QTest::addColumn<int>("minMs");

    // The version line sent for this row ends in a W, which is missing here because the window
    // cuts it out.
    const QString longShown = QStringLiteral("1.05") + QString(1500, QLatin1Char('0'));
    QTest::newRow("bytes without pause") << int(Stream) << QString() << 3 << 0;
    // Three attempts of at least 1500 ms each, 4500 ms in all. The rows with 0 set no lower bound.
    QTest::newRow("a byte every 40 ms") << int(SlowDrip) << QString() << 3 << 3 * 1500;
    QTest::newRow("very long reply without line end") << int(LongUnterminated) << QString() << 3 << 0;
    QTest::newRow("very long version line") << int(LongVersion) << longShown << 1 << 0;
    // The two wrong settings cost fifty polls of 50 ms each. One poll less per attempt is allowed
    // for early wake-ups, so the bound is 2 * 2450 = 4900 ms.
    QTest::newRow("garbage on the wrong line settings")
        << int(GarbageOnWrongSettings) << QStringLiteral("1.05") << 3 << 2 * (2500 - 50);
}

// Whatever the device sends, each identify attempt ends by its own bound, not when the device falls silent.
void TestConnect::badRepliesDuringIdentify()
{
    QFETCH(int, kind);
    QFETCH(QString, shown);
    QFETCH(int, frames);
    QFETCH(int, minMs);

    const QString tty = QStringLiteral("ttyUSB27");
    DeviceBench bench;
    QVERIFY(bench.plug(tty, deviceState(2, "1.05W")));
    SimDevice *device = bench.device(tty);
    // Only the garbage case has a device that answers on its own line setting; the others are fed below.
    device->setSilent(kind != GarbageOnWrongSettings);

    // The reply that follows the n-th identify frame (1-based), sent from outside the device's own logic.
    auto replyTo = [kind](int n) -> QByteArray {
        switch (BadReply(kind)) {
        case LongUnterminated:
            // More pieces than an attempt has polls: each attempt ends after its 51st piece, failed.
            return QByteArray("ACK\r\n1.") + QByteArray(32 * 1024, '7');
        case LongVersion:
            // Longer than any real version, yet within the pieces an attempt can take.
            return n == 1 ? QByteArray("ACK\r\n1.05") + QByteArray(1500, '0') + "W\r\n" : QByteArray();
        // The explicit length is needed because the bytes contain a zero, at which the constructor
        // would otherwise stop. The literal is split because a hex escape takes in every hex digit
        // that follows it, here the A and the C.
        case GarbageOnWrongSettings:
            // What a device on 9600 8N1 looks like to a port on another setting.
            return n <= 2 ? QByteArray("\xff\x80\x00\xfe"
                                       "AC\x8b\r\x8a"
                                       "1.\xc5",
                                       12)
                          : QByteArray();
        default:
            return QByteArray();
        }
    };

    // The device sends for as long as the tool tries; a tool that waited for silence would never give up.
    // So that such a tool still comes back and fails here instead of holding the test, the feeding stops
    // after a time far beyond the designed attempts.
    constexpr qint64 feedLimitMs = 120000;
    // Both flags are shared between the feeder thread and this one, hence atomic.
    std::atomic<bool> running{true};
    std::atomic<bool> fedToTheLimit{false};
    std::thread feeder;
    // A failed check leaves the test early; the guard then stops and joins the feeder. It is
    // declared after the bench and is therefore destroyed first, so the thread no longer uses the
    // device when the bench goes away.
    const auto stopFeeder = qScopeGuard([&] {
        running = false;
        if (feeder.joinable())
            feeder.join();
    });
    feeder = std::thread([&] {
        int answered = 0;
        QElapsedTimer fed;
        fed.start();
        while (running) {
            // Just these two kinds send without end. The others send at most one reply per frame
            // and need no limit.
            if ((kind == Stream || kind == SlowDrip) && fed.elapsed() > feedLimitMs) {
                fedToTheLimit = true;
                break;
            }
            if (kind == Stream) {
                device->sendRaw(QByteArray(32, '\x55'));
                QThread::msleep(1);
            } else if (kind == SlowDrip) {
                // The pause is shorter than one 50 ms poll, so waiting for a gap in the data would
                // not end the attempt.
                device->sendRaw("A");
                QThread::msleep(40);
            } else if (device->frames().size() > answered) {
                // Counts first and then asks, so n starts at 1. If two frames have come in
                // meanwhile, they are answered one after the other in the next rounds.
                const QByteArray reply = replyTo(++answered);
                if (!reply.isEmpty())
                    device->sendRaw(reply);
            } else {
                QThread::msleep(2);
            }
        }
    });

    BoxCatcher watcher;
    ToolWindow w;
    QVERIFY(w.complete());
    QVERIFY(w.choose(tty));
    const qint64 elapsed = w.click(watcher);
    running = false;
    feeder.join();

    QVERIFY2(!fedToTheLimit, "the attempts ended only when the device fell silent");
    const bool connects = !shown.isEmpty();
    // A failing connect is timed up to the moment its box appeared, a successful one by the whole
    // click.
    const qint64 decidedMs = connects ? elapsed : watcher.boxes.value(0).atMs;
    QVERIFY2(decidedMs >= minMs, qPrintable(QString::number(decidedMs)));
    // A device busy sending a long reply reads the later commands only once it is done, possibly as one
    // frame: what crossed the line is what counts.
    const QByteArray sent = identifyFrames(frames).join();
    // The result is not checked here, because the comparison that follows shows the actual bytes
    // when they differ. Three frames of 10 bytes make 30 bytes to wait for.
    waitFor([&] { return device->frames().join().size() >= sent.size(); }, 5000);
    QCOMPARE(device->frames().join(), sent);
    if (connects) {
        QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.boxes.value(0).text));
        QCOMPARE(w.connect->text(), QStringLiteral("Verbindung trennen"));
        QCOMPARE(w.firmware->text(), shown);
        checkLayout(w, W);
    } else {
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes.first().text, noConnection);
        CHECK_DISCONNECTED(w);
        QVERIFY(line::portIsFree(tty));
    }
}

int main(int argc, char **argv)
{
    // A result of 0 or more means that this process was the helper holding a port and has
    // finished; it is then the exit code. The call comes before QApplication, so the helper does
    // not set up a user interface.
    const int held = PortHolder::serveIfChild(argc, argv);
    if (held >= 0)
        return held;
    QApplication app(argc, argv);
    TestConnect test;
    // QTEST_MAIN would do this too, but leaves no room for the helper call above.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_connect.moc"
