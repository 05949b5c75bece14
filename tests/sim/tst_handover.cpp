// The far end of one adapter as the launcher drives it: the firmware hands the line to the bootloader while
// the tool's port stays raw at 38400 baud, takes it back when the port leaves that speed, and comes back with
// the flashed version after an image went through. The device's state survives every switch.
#include "devicebench.h"
#include "serialtalk.h"

#include <QFile>
#include <QSerialPort>
#include <QTimer>
#include <QtTest>

namespace {

const QString tty = QStringLiteral("ttyUSB19");
const QByteArray version("/?!VERSION");

// Calls watch() every 50 ms as the launcher does, and keeps what it reported.
class Watcher
{
public:
    explicit Watcher(Handover &ends)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, &ends] {
            const Handover::Event event = ends.watch();
            if (event != Handover::Event::None)
                m_events << event;
        });
        m_timer.start(50);
    }
    QList<Handover::Event> events() const { return m_events; }
    // Waits for the `nth` report of `event`.
    bool waitFor(Handover::Event event, int nth = 1)
    {
        return QTest::qWaitFor([&] { return m_events.count(event) >= nth; }, 2000);
    }

private:
    QTimer m_timer;
    QList<Handover::Event> m_events;
};

// The sample image line by line; false when a line is not taken.
bool flashSample(QSerialPort &port)
{
    if (!line::exchange(port, "FLASH", 3000).endsWith('\x06'))
        return false;
    QFile file(QStringLiteral(VELTRANA_SAMPLE_HEX));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &record : file.readAll().trimmed().split('\n')) {
        port.write(record.trimmed());
        QByteArray answer;
        while (answer != "\x06" && answer != "WRT_P" && port.waitForReadyRead(1000))
            answer += port.readAll();
        if (answer != "\x06" && answer != "WRT_P")
            return false;
    }
    return true;
}

bool openForTheWorker(QSerialPort &port)
{
    return line::openPort(port, tty, line::bootloaderSetting);
}

SimDevice::State deviceW()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    return state;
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
};

void TestHandover::nothingAnswersBeforeTheFirstSwitch()
{
    DeviceBench bench;
    QVERIFY(bench.plugSilent(DeviceBench::adapterNamed(tty)));
    Handover &ends = *bench.handover();
    QCOMPARE(ends.device(), nullptr);
    QCOMPARE(ends.bootloader(), nullptr);
    QSerialPort port;
    QVERIFY(line::openOnProtocol(port, tty, 1));
    QCOMPARE(line::exchange(port, version, 600), QByteArray());
    QCOMPARE(ends.watch(), Handover::Event::None);
}

void TestHandover::flashedImageBringsTheFirmwareBack()
{
    DeviceBench bench;
    QVERIFY(bench.plugSilent(DeviceBench::adapterNamed(tty)));
    Handover &ends = *bench.handover();
    int bootloadersSetUp = 0;
    ends.setBootloaderSetup([&](SimBootloader &boot) {
        ++bootloadersSetUp;
        boot.setAnnounceWhenOpened(true);
    });
    ends.toFirmware(deviceW());
    Watcher watcher(ends);

    QSerialPort port;
    QVERIFY(line::openOnProtocol(port, tty, 1));
    QCOMPARE(line::exchange(port, "/?!SET300IMP!200"), QByteArray("ACK\r\n"));
    port.close();

    QVERIFY(openForTheWorker(port));
    QVERIFY(watcher.waitFor(Handover::Event::BootloaderActive));
    QCOMPARE(ends.device(), nullptr);
    QVERIFY(line::collect(port, 100, 3000).contains("TN_BOOT"));
    QVERIFY(flashSample(port));
    QVERIFY(watcher.waitFor(Handover::Event::Flashed));
    // The port is still raw at 38400: the firmware keeps the line instead of entering the bootloader again.
    QTest::qWait(400);
    QCOMPARE(watcher.events(),
             (QList<Handover::Event>{Handover::Event::BootloaderActive, Handover::Event::Flashed}));
    QCOMPARE(bootloadersSetUp, 1);
    port.close();

    QVERIFY(line::openOnProtocol(port, tty, 1));
    QCOMPARE(line::exchange(port, version), QByteArray("ACK\r\n1.06W\r\n"));
    QCOMPARE(line::exchange(port, "/?!300IMP!"), QByteArray("ACK\r\n200\r\n"));
    QTest::qWait(200); // the watches run on this thread: they must see the port leave 38400 baud
    port.close();

    // Another firmware update: a new bootloader, set up like the first.
    QVERIFY(openForTheWorker(port));
    QVERIFY(watcher.waitFor(Handover::Event::BootloaderActive, 2));
    QVERIFY(line::collect(port, 100, 3000).contains("TN_BOOT"));
    QCOMPARE(bootloadersSetUp, 2);
}

void TestHandover::leavingBeforeTheImageEnds()
{
    DeviceBench bench;
    QVERIFY(bench.plugSilent(DeviceBench::adapterNamed(tty)));
    Handover &ends = *bench.handover();
    ends.toFirmware(deviceW());
    Watcher watcher(ends);

    QSerialPort port;
    QVERIFY(openForTheWorker(port));
    QVERIFY(watcher.waitFor(Handover::Event::BootloaderActive));
    QVERIFY(ends.bootloader());
    QVERIFY(line::applySetting(port, SimDevice::lineSettingOf(1)));
    QVERIFY(watcher.waitFor(Handover::Event::FirmwareActive));
    QCOMPARE(ends.bootloader(), nullptr);
    QCOMPARE(line::exchange(port, version), QByteArray("ACK\r\n1.05W\r\n"));
}

void TestHandover::cablePulledAtTheBootloader()
{
    DeviceBench bench;
    QVERIFY(bench.plugSilent(DeviceBench::adapterNamed(tty)));
    Handover &ends = *bench.handover();
    ends.toFirmware(deviceW());
    Watcher watcher(ends);

    QSerialPort port;
    QVERIFY(openForTheWorker(port));
    QVERIFY(watcher.waitFor(Handover::Event::BootloaderActive));
    ends.unplug();
    QVERIFY(watcher.waitFor(Handover::Event::Pulled));
    QCOMPARE(ends.bootloader(), nullptr);
    QTest::qWait(300); // no further switch once pulled
    QCOMPARE(watcher.events(),
             (QList<Handover::Event>{Handover::Event::BootloaderActive, Handover::Event::Pulled}));
}

QTEST_GUILESS_MAIN(TestHandover)
#include "tst_handover.moc"
