// The far end of one adapter as the launcher drives it: the firmware hands the line to the bootloader while
// the tool's port stays raw at 38400 baud, takes it back when the port leaves that speed, and comes back with
// the flashed version after an image went through. The device's state survives every switch.
#include "devicebench.h"
#include "serialtalk.h"

#include <QSerialPort>
#include <QTimer>
#include <QtTest>

Q_DECLARE_METATYPE(Handover::Stay)

namespace {

const QString tty = QStringLiteral("ttyUSB19");
const QByteArray version("/?!VERSION");

// One adapter with nothing on it yet, and watch() called every 50 ms as the launcher does, keeping what it
// reported. The watches run on the test's thread: only while it waits.
class WatchedAdapter
{
public:
    WatchedAdapter() : m_plugged(m_bench.plugSilent(DeviceBench::adapterNamed(tty)))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const Handover::Event event = ends().watch();
            ++m_watches;
            if (event != Handover::Event::None)
                m_events << event;
        });
    }
    bool isPlugged() const { return m_plugged; }
    Handover &ends() { return *m_bench.handover(); }
    // The firmware of the default state (W, 1.05W, protocol 1), watched from now on.
    void startFirmware()
    {
        ends().toFirmware(SimDevice::State());
        m_timer.start(50);
    }
    // A bootloader switched to by hand, watched from now on.
    void startBootloader(Handover::Stay stay)
    {
        ends().toBootloader(Handover::Start::Now, stay);
        m_timer.start(50);
    }
    QList<Handover::Event> events() const { return m_events; }
    // Waits for the `nth` report of `event`.
    bool waitFor(Handover::Event event, int nth = 1)
    {
        return QTest::qWaitFor([&] { return m_events.count(event) >= nth; }, 20000);
    }
    // Waits until `count` more watches have run.
    bool waitForWatches(int count)
    {
        const int until = m_watches + count;
        return QTest::qWaitFor([&] { return m_watches >= until; }, 20000);
    }
    // Opens the port as the firmware-update worker does and waits until the bootloader has the line.
    bool openForTheWorker(QSerialPort &port, int nth = 1)
    {
        return line::openPort(port, tty, line::bootloaderSetting) &&
               waitFor(Handover::Event::BootloaderActive, nth);
    }

private:
    DeviceBench m_bench;
    bool m_plugged;
    QTimer m_timer;
    QList<Handover::Event> m_events;
    int m_watches = 0;
};

// "FLASH", then the sample image line by line; false when a line is not taken.
bool flashSample(QSerialPort &port)
{
    return line::exchange(port, "FLASH", 3000).endsWith('\x06') &&
           line::sendImage(port, QStringLiteral(VELTRANA_SAMPLE_HEX)).has_value();
}

} // namespace

class TestHandover : public QObject
{
    Q_OBJECT

private slots:
    void nothingAnswersBeforeTheFirstSwitch();
    void flashedImageBringsTheFirmwareBack();
    void leavingBeforeTheImageEnds();
    void cablePulledAtTheBootloader();
    void flashCanLoseTheSettings();
    void bootloaderSwitchedByHand_data();
    void bootloaderSwitchedByHand();
};

void TestHandover::nothingAnswersBeforeTheFirstSwitch()
{
    WatchedAdapter adapter;
    QVERIFY(adapter.isPlugged());
    QCOMPARE(adapter.ends().device(), nullptr);
    QCOMPARE(adapter.ends().bootloader(), nullptr);
    QSerialPort port;
    QVERIFY(line::openOnProtocol(port, tty, 1));
    QCOMPARE(line::exchange(port, version, 600), QByteArray());
    QCOMPARE(adapter.ends().watch(), Handover::Event::None);
}

void TestHandover::flashedImageBringsTheFirmwareBack()
{
    WatchedAdapter adapter;
    QVERIFY(adapter.isPlugged());
    int bootloadersSetUp = 0;
    adapter.ends().setBootloaderSetup([&](SimBootloader &boot) {
        ++bootloadersSetUp;
        boot.setAnnounceWhenOpened(true);
    });
    adapter.startFirmware();

    QSerialPort port;
    QVERIFY(line::openOnProtocol(port, tty, 1));
    QCOMPARE(line::exchange(port, "/?!SET300IMP!200"), QByteArray("ACK\r\n"));
    port.close();

    QVERIFY(adapter.openForTheWorker(port));
    QCOMPARE(adapter.ends().device(), nullptr);
    QVERIFY(line::collect(port, 100, 3000).contains("TN_BOOT"));
    QVERIFY(flashSample(port));
    QVERIFY(adapter.waitFor(Handover::Event::Flashed));
    // The port is still raw at 38400: the firmware keeps the line instead of entering the bootloader again.
    QVERIFY(adapter.waitForWatches(8));
    QCOMPARE(adapter.events(),
             (QList<Handover::Event>{Handover::Event::BootloaderActive, Handover::Event::Flashed}));
    QCOMPARE(bootloadersSetUp, 1);
    port.close();

    QVERIFY(line::openOnProtocol(port, tty, 1));
    QCOMPARE(line::exchange(port, version), QByteArray("ACK\r\n1.06W\r\n"));
    QCOMPARE(line::exchange(port, "/?!300IMP!"), QByteArray("ACK\r\n200\r\n"));
    QVERIFY(adapter.waitForWatches(2)); // the watches see the port away from 38400 baud
    port.close();

    // Another firmware update: a new bootloader, set up like the first.
    QVERIFY(adapter.openForTheWorker(port, 2));
    QVERIFY(line::collect(port, 100, 3000).contains("TN_BOOT"));
    QCOMPARE(bootloadersSetUp, 2);
}

void TestHandover::leavingBeforeTheImageEnds()
{
    WatchedAdapter adapter;
    QVERIFY(adapter.isPlugged());
    adapter.startFirmware();
    QSerialPort port;
    QVERIFY(adapter.openForTheWorker(port));
    QVERIFY(adapter.ends().bootloader());
    QVERIFY(line::applySetting(port, SimDevice::lineSettingOf(1)));
    QVERIFY(adapter.waitFor(Handover::Event::FirmwareActive));
    QCOMPARE(adapter.ends().bootloader(), nullptr);
    QCOMPARE(line::exchange(port, version), QByteArray("ACK\r\n1.05W\r\n"));
}

void TestHandover::cablePulledAtTheBootloader()
{
    WatchedAdapter adapter;
    QVERIFY(adapter.isPlugged());
    adapter.startFirmware();
    QSerialPort port;
    QVERIFY(adapter.openForTheWorker(port));
    adapter.ends().unplug();
    QVERIFY(adapter.waitFor(Handover::Event::Pulled));
    QCOMPARE(adapter.ends().bootloader(), nullptr);
    QVERIFY(adapter.waitForWatches(6)); // no further switch once pulled
    QCOMPARE(adapter.events(),
             (QList<Handover::Event>{Handover::Event::BootloaderActive, Handover::Event::Pulled}));
}

// A device whose flash clears its settings: the firmware comes back with the image's version and factory
// values, its variant kept.
void TestHandover::flashCanLoseTheSettings()
{
    WatchedAdapter adapter;
    QVERIFY(adapter.isPlugged());
    adapter.ends().setResetsSettingsOnFlash(true);
    adapter.ends().setBootloaderSetup([](SimBootloader &boot) { boot.setAnnounceWhenOpened(true); });
    adapter.startFirmware();
    QSerialPort port;
    QVERIFY(line::openOnProtocol(port, tty, 1));
    QCOMPARE(line::exchange(port, "/?!SET300IMP!200"), QByteArray("ACK\r\n"));
    QCOMPARE(line::exchange(port, "/?!SET300CNT!12.5"), QByteArray("ACK\r\n"));
    QCOMPARE(adapter.ends().device()->state().meterReading, 12.5);
    port.close();

    QVERIFY(adapter.openForTheWorker(port));
    SimBootloader *boot = adapter.ends().bootloader();
    QVERIFY(boot);
    QVERIFY(line::collect(port, 100, 3000).contains("TN_BOOT"));
    QVERIFY(flashSample(port));
    QVERIFY(adapter.waitFor(Handover::Event::Flashed));
    port.close();
    QCOMPARE(boot->restarts(), 1); // the restarted bootloader's record stays readable

    QVERIFY(line::openOnProtocol(port, tty, 1));
    QCOMPARE(line::exchange(port, version), QByteArray("ACK\r\n1.06W\r\n"));
    QCOMPARE(line::exchange(port, "/?!300IMP!"), QByteArray("ACK\r\n100\r\n"));
    QCOMPARE(adapter.ends().device()->state().meterReading, 0.0);
}

void TestHandover::bootloaderSwitchedByHand_data()
{
    QTest::addColumn<Handover::Stay>("stay");
    QTest::addColumn<bool>("staysWithoutTool");
    QTest::newRow("as the keys: only while the tool asks") << Handover::Stay::WhileToolAsks << false;
    QTest::newRow("found waiting: until its image came") << Handover::Stay::UntilFlashed << true;
}

void TestHandover::bootloaderSwitchedByHand()
{
    QFETCH(Handover::Stay, stay);
    QFETCH(bool, staysWithoutTool);
    WatchedAdapter adapter;
    QVERIFY(adapter.isPlugged());
    adapter.startBootloader(stay);
    QVERIFY(adapter.waitForWatches(8)); // several watches with no tool on the port
    QCOMPARE(adapter.ends().bootloader() != nullptr, staysWithoutTool);
    QCOMPARE(adapter.events().contains(Handover::Event::FirmwareActive), !staysWithoutTool);
}

QTEST_GUILESS_MAIN(TestHandover)
#include "tst_handover.moc"
