// The device bench the suites stand on: an adapter's far end is the firmware or the bootloader, never both,
// and an adapter pulled and plugged in again under its name comes back with fresh simulators.
#include "devicebench.h"
#include "serialtalk.h"

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtTest>

namespace {

const QString first = QStringLiteral("ttyUSB17");
const QString second = QStringLiteral("ttyUSB18");

bool listed(const QString &tty)
{
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (info.portName() == tty)
            return true;
    }
    return false;
}

SimDevice::State withVersion(const QByteArray &version)
{
    SimDevice::State state;
    state.version = version;
    return state;
}

// What answers on the port: the firmware's identification, the bootloader's announcement, or nothing.
QByteArray answerOn(const QString &tty)
{
    QSerialPort port;
    if (!line::openOnProtocol(port, tty, 1))
        return "cannot open: " + port.errorString().toUtf8();
    return line::exchange(port, "/?!VERSION", 600);
}

} // namespace

class TestDeviceBench : public QObject
{
    Q_OBJECT

private slots:
    void farEndSwitches();
    void replugUnderSameName();
    void protocolOfTheSimulatorsTable_data();
    void protocolOfTheSimulatorsTable();
};

void TestDeviceBench::farEndSwitches()
{
    DeviceBench bench(first, withVersion("1.05W"));
    QVERIFY(bench.isReady());
    QVERIFY(bench.plug(second, withVersion("1.05WS")));
    QCOMPARE(bench.tty(), first);
    QCOMPARE(bench.device(), bench.device(first));
    QCOMPARE(answerOn(first), QByteArray("ACK\r\n1.05W\r\n"));
    QCOMPARE(answerOn(second), QByteArray("ACK\r\n1.05WS\r\n"));

    // The bootloader takes over the first adapter alone; the firmware there is gone, not just silent.
    SimBootloader *boot = bench.toAnnouncingBootloader(first);
    QVERIFY(boot);
    QCOMPARE(bench.boot(first), boot);
    QCOMPARE(bench.device(first), nullptr);
    QCOMPARE(bench.boot(second), nullptr);
    QCOMPARE(answerOn(first), QByteArray("TN_BOOT"));
    QCOMPARE(answerOn(second), QByteArray("ACK\r\n1.05WS\r\n"));

    // After the flash the firmware is back, with what the caller says it restarted with.
    QVERIFY(bench.toFirmware(first, withVersion("1.06W")));
    QCOMPARE(bench.boot(first), nullptr);
    QCOMPARE(answerOn(first), QByteArray("ACK\r\n1.06W\r\n"));
    QCOMPARE(bench.device(first)->frames(), QList<QByteArray>{"/?!VERSION"});
}

void TestDeviceBench::replugUnderSameName()
{
    DeviceBench bench;
    QVERIFY(bench.plug(first, withVersion("1.05W")));
    QVERIFY(listed(first));
    QCOMPARE(answerOn(first), QByteArray("ACK\r\n1.05W\r\n"));

    QVERIFY(bench.unplug(first));
    QVERIFY(!listed(first));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/dev/") + first));
    QVERIFY(bench.device(first)->isUnplugged());

    QVERIFY(bench.plug(first, withVersion("1.05WS")));
    QVERIFY(listed(first));
    QVERIFY(!bench.device(first)->isUnplugged());
    QCOMPARE(answerOn(first), QByteArray("ACK\r\n1.05WS\r\n"));
    QCOMPARE(bench.device(first)->frames(), QList<QByteArray>{"/?!VERSION"}); // a fresh record
    QVERIFY(!bench.plug(first));                                              // a name in use is refused
}

void TestDeviceBench::protocolOfTheSimulatorsTable_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<char>("parity");
    QTest::addColumn<int>("protocol");
    QTest::newRow("300 7E1") << 300 << 7 << 'E' << 0;
    QTest::newRow("9600 7E1") << 9600 << 7 << 'E' << 1;
    QTest::newRow("9600 8N1") << 9600 << 8 << 'N' << 2;
    QTest::newRow("9600 8E1") << 9600 << 8 << 'E' << -1;
    QTest::newRow("bootloader's line") << 38400 << 8 << 'N' << -1;
}

void TestDeviceBench::protocolOfTheSimulatorsTable()
{
    QFETCH(int, baud);
    QFETCH(int, dataBits);
    QFETCH(char, parity);
    QFETCH(int, protocol);
    QCOMPARE(line::protocolOf(SimDevice::LineSetting{baud, dataBits, parity}), protocol);
}

QTEST_GUILESS_MAIN(TestDeviceBench)
#include "tst_devicebench.moc"
