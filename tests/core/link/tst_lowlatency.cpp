// The session's port in the adapter's low-latency mode: set right after opening, given back before closing
// (also when identification fails or the session ends before its port), and nothing but a slower adapter
// where the driver has no such mode. The spy (preloaded first by CTest) plays ftdi_sio and logs the flags;
// the simulated device runs the adapter's latency timer as the tool's tty asks.
#include "devicebench.h"
#include "link/devicesession.h"
#include "serialtalk.h"

#include <QSerialPort>
#include <QtTest>

#include <functional>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace {

const int lowLatencyFlag = int(ASYNC_LOW_LATENCY);

// -1 when the tty has no flags to show.
int flagsOf(const QSerialPort &port)
{
    serial_struct serial{};
    return ::ioctl(port.handle(), TIOCGSERIAL, &serial) == 0 ? serial.flags : -1;
}

// A simulated device (the default state: W, 1.05W, protocol 1) behind the adapter model, and the spy's
// record of its tty.
struct Device
{
    Device() : bench(ttyName), spy(bench.spyRecord()), sim(bench.device())
    {
        if (sim)
            sim->setLatencyModel(true);
    }

    QList<int> flagsHistory()
    {
        spy.update();
        return spy.serialFlagsHistory();
    }

    const QString ttyName = QStringLiteral("ttyUSB230");
    DeviceBench bench;
    LineSpyLog spy;
    SimDevice *sim;
};

} // namespace

class TestLowLatency : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void flagGivenBackOnEveryClose_data();
    void flagGivenBackOnEveryClose();
    void flagSetWhileOpen();
    void flagSetAgainAfterPortClosedElsewhere();
    void withoutDriverSupport();
};

void TestLowLatency::initTestCase()
{
    if (!line::spyLoaded())
        QSKIP("run through CTest: needs the line-setting spy in front of umockdev's library");
}

using SessionRun = std::function<void(DeviceSession &session, QSerialPort &port, Device &device)>;
Q_DECLARE_METATYPE(SessionRun)

void TestLowLatency::flagGivenBackOnEveryClose_data()
{
    QTest::addColumn<SessionRun>("run");
    QTest::addColumn<int>("opens");
    QTest::addColumn<bool>("portOpenAfter");

    QTest::newRow("connect, disconnect")
        << SessionRun([](DeviceSession &session, QSerialPort &, Device &device) {
               QCOMPARE(session.connectDevice(device.ttyName).status, ConnectResult::Connected);
               session.close();
           })
        << 1 << false;
    QTest::newRow("connect twice") << SessionRun([](DeviceSession &session, QSerialPort &, Device &device) {
        QCOMPARE(session.connectDevice(device.ttyName).status, ConnectResult::Connected);
        QCOMPARE(session.connectDevice(device.ttyName).status, ConnectResult::Connected);
        session.close();
    }) << 2 << false;
    QTest::newRow("no answer closes the port")
        << SessionRun([](DeviceSession &session, QSerialPort &, Device &device) {
               device.sim->setSilent(true);
               QCOMPARE(session.connectDevice(device.ttyName).status, ConnectResult::NoReply);
               QVERIFY(!session.isOpen());
           })
        << 1 << false;
    // The window's port outlives its session: the adapter gets its flag back when the session goes.
    QTest::newRow("session ends before the port")
        << SessionRun([](DeviceSession &session, QSerialPort &, Device &device) {
               QCOMPARE(session.connectDevice(device.ttyName).status, ConnectResult::Connected);
           })
        << 1 << true;
}

void TestLowLatency::flagGivenBackOnEveryClose()
{
    QFETCH(SessionRun, run);
    QFETCH(int, opens);
    QFETCH(bool, portOpenAfter);
    Device device;
    QVERIFY(device.sim);
    QSerialPort port; // as the window keeps its own
    {
        DeviceSession session(port);
        run(session, port, device);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(port.isOpen(), portOpenAfter);
    if (portOpenAfter)
        QCOMPARE(flagsOf(port), 0);
    QList<int> expected;
    for (int i = 0; i < opens; ++i)
        expected << lowLatencyFlag << 0;
    QCOMPARE(device.flagsHistory(), expected);
}

// The flag is in force for the whole connection: identify on all three line settings, the readout and a
// write that moves the port to another line setting.
void TestLowLatency::flagSetWhileOpen()
{
    Device device;
    QVERIFY(device.sim);
    DeviceSession session;
    QVERIFY(session.openPort(device.ttyName));
    QCOMPARE(flagsOf(session.port()), lowLatencyFlag);
    QCOMPARE(device.flagsHistory(), QList<int>{lowLatencyFlag});
    QVERIFY(device.spy.lowLatency());

    const IdentifyResult identified = session.identify();
    QVERIFY(identified.complete);
    QCOMPARE(identified.lineSetting, 1);
    QVERIFY(session.readSettings().complete);
    QCOMPARE(session.writeSetting(QStringLiteral("METERPROTOCOL"), QStringLiteral("2")),
             WriteStatus::Accepted);
    QCOMPARE(session.lineSetting(), 2);
    QCOMPARE(flagsOf(session.port()), lowLatencyFlag);
    QCOMPARE(device.flagsHistory(), QList<int>{lowLatencyFlag});
    QVERIFY(device.sim->lowLatency()); // the replies went out with the adapter's timer at 1 ms

    session.close();
    QCOMPARE(device.flagsHistory(), (QList<int>{lowLatencyFlag, 0}));
    QVERIFY(!device.spy.lowLatency());
}

// The window's port closed behind the session's back while the flag was held, the adapter pulled and
// plugged in again: the next connection puts the fresh adapter into low-latency mode and gives it back.
void TestLowLatency::flagSetAgainAfterPortClosedElsewhere()
{
    Device device;
    QVERIFY(device.sim);
    QSerialPort port;
    DeviceSession session(port);
    QCOMPARE(session.connectDevice(device.ttyName).status, ConnectResult::Connected);
    QCOMPARE(flagsOf(port), lowLatencyFlag);
    port.close();
    QVERIFY(device.bench.unplug(device.ttyName));
    QVERIFY(device.bench.plug(device.ttyName));
    LineSpyLog replugged = device.bench.spyRecord(device.ttyName);

    QCOMPARE(session.connectDevice(device.ttyName).status, ConnectResult::Connected);
    QCOMPARE(flagsOf(port), lowLatencyFlag);
    session.close();
    replugged.update();
    QCOMPARE(replugged.serialFlagsHistory(), (QList<int>{lowLatencyFlag, 0}));
    QVERIFY(!replugged.lowLatency());
}

// Another maker's adapter (or a plain pty): no flag, no message, the same connection and readout.
void TestLowLatency::withoutDriverSupport()
{
    line::SerialRequestsUnsupported unsupported;
    Device device;
    QVERIFY(device.sim);
    DeviceSession session;
    const ConnectResult connected = session.connectDevice(device.ttyName);
    QCOMPARE(connected.status, ConnectResult::Connected);
    QCOMPARE(connected.version.versionLine, QStringLiteral("1.05W"));
    QCOMPARE(flagsOf(session.port()), -1);
    const ReadoutResult readout = session.readSettings();
    QVERIFY(readout.complete);
    QCOMPARE(readout.value(QStringLiteral("protocol")), QStringLiteral("1"));
    QCOMPARE(readout.value(QStringLiteral("address")), QStringLiteral("1"));
    QVERIFY(!device.sim->lowLatency()); // every reply waited out the 16 ms timer
    session.close();
    QVERIFY(device.flagsHistory().isEmpty());
    QVERIFY(!device.spy.lowLatency());
}

QTEST_GUILESS_MAIN(TestLowLatency)
#include "tst_lowlatency.moc"
