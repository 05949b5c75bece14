#include "sim/testbed.h"

#include <QDir>
#include <QFile>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtTest>

#include <unistd.h>

namespace {

QSerialPortInfo findPort(const QString &ttyName)
{
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (info.portName() == ttyName)
            return info;
    }
    return QSerialPortInfo();
}

QByteArray readSysfs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll().trimmed();
}

// Reads from the master until `count` bytes came or the time is up.
QByteArray readMaster(int fd, int count, int timeoutMs)
{
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (data.size() < count && timer.elapsed() < timeoutMs) {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, int(n));
        else
            QThread::msleep(5);
    }
    return data;
}

} // namespace

class TestTestbed : public QObject
{
    Q_OBJECT

private slots:
    void listsAdapterAsFtdiPort();
    void sysfsCarriesUsbStrings();
    void twoAdaptersAndUnplug();
    void masterTalksToSerialPort();
    void rawDescription();
};

void TestTestbed::listsAdapterAsFtdiPort()
{
    Testbed bed;
    Testbed::Adapter adapter;
    adapter.ttyName = QStringLiteral("ttyUSB11");
    QVERIFY(bed.addAdapter(adapter) >= 0);

    const QSerialPortInfo info = findPort(adapter.ttyName);
    QVERIFY2(!info.isNull(), "ttyUSB11 is not listed");
    QCOMPARE(info.systemLocation(), QStringLiteral("/dev/ttyUSB11"));
    QCOMPARE(info.manufacturer(), QStringLiteral("FTDI"));
    QCOMPARE(info.description(), QStringLiteral("TALVENOR GAS"));
    QCOMPARE(info.serialNumber(), QStringLiteral("FT1234AB"));
    QVERIFY(info.hasVendorIdentifier());
    QCOMPARE(info.vendorIdentifier(), quint16(0x0403));
    QCOMPARE(info.productIdentifier(), quint16(0x6001));
}

void TestTestbed::sysfsCarriesUsbStrings()
{
    Testbed bed;
    Testbed::Adapter adapter;
    adapter.ttyName = QStringLiteral("ttyUSB12");
    adapter.serial = QStringLiteral("FTXYZ123");
    QVERIFY(bed.addAdapter(adapter) >= 0);

    // The D2XX layer walks /sys/bus/usb/devices; find our device there as it would.
    QDir devices(QStringLiteral("/sys/bus/usb/devices"));
    QString found;
    const auto entries = devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &entry : entries) {
        if (readSysfs(devices.filePath(entry + QStringLiteral("/serial"))) == "FTXYZ123")
            found = devices.filePath(entry);
    }
    QVERIFY2(!found.isEmpty(), qPrintable(entries.join(QLatin1Char(' '))));
    QCOMPARE(readSysfs(found + QStringLiteral("/product")), QByteArray("TALVENOR_GAS"));
    QCOMPARE(readSysfs(found + QStringLiteral("/manufacturer")), QByteArray("FTDI"));
    QCOMPARE(readSysfs(found + QStringLiteral("/idVendor")), QByteArray("0403"));
    QCOMPARE(readSysfs(found + QStringLiteral("/idProduct")), QByteArray("6001"));
    QVERIFY(bed.sysfsRoot().size() > 1);
    QVERIFY(QFileInfo::exists(bed.sysfsRoot() + QStringLiteral("/sys")));
}

void TestTestbed::twoAdaptersAndUnplug()
{
    Testbed bed;
    Testbed::Adapter first;
    first.ttyName = QStringLiteral("ttyUSB13");
    Testbed::Adapter second;
    second.ttyName = QStringLiteral("ttyUSB14");
    second.serial = QStringLiteral("FT9999ZZ");
    second.product = QStringLiteral("OTHER_THING");
    const int fd1 = bed.addAdapter(first);
    const int fd2 = bed.addAdapter(second);
    QVERIFY(fd1 >= 0);
    QVERIFY(fd2 >= 0);
    QVERIFY(fd1 != fd2);
    QCOMPARE(bed.addAdapter(first), -1); // the name is taken

    QCOMPARE(findPort(QStringLiteral("ttyUSB13")).serialNumber(), QStringLiteral("FT1234AB"));
    QCOMPARE(findPort(QStringLiteral("ttyUSB14")).serialNumber(), QStringLiteral("FT9999ZZ"));
    QCOMPARE(findPort(QStringLiteral("ttyUSB14")).description(), QStringLiteral("OTHER THING"));

    QVERIFY(bed.removeAdapter(QStringLiteral("ttyUSB13")));
    QVERIFY(!bed.removeAdapter(QStringLiteral("ttyUSB13")));
    QVERIFY(findPort(QStringLiteral("ttyUSB13")).isNull());
    QVERIFY(!QFileInfo::exists(QStringLiteral("/dev/ttyUSB13")));
    QVERIFY(!findPort(QStringLiteral("ttyUSB14")).isNull());
}

void TestTestbed::masterTalksToSerialPort()
{
    Testbed bed;
    Testbed::Adapter adapter;
    adapter.ttyName = QStringLiteral("ttyUSB15");
    const int master = bed.addAdapter(adapter);
    QVERIFY(master >= 0);

    QSerialPort port;
    port.setPortName(QStringLiteral("ttyUSB15"));
    port.setBaudRate(9600);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));

    port.write("/?!VERSION");
    QVERIFY(port.waitForBytesWritten(1000) || port.bytesToWrite() == 0);
    QCOMPARE(readMaster(master, 10, 2000), QByteArray("/?!VERSION"));

    const QByteArray reply("ACK\r\n1.05W\r\n");
    QCOMPARE(::write(master, reply.constData(), size_t(reply.size())), ssize_t(reply.size()));
    QByteArray received;
    while (received.size() < reply.size() && port.waitForReadyRead(2000))
        received += port.readAll();
    QCOMPARE(received, reply);
}

void TestTestbed::rawDescription()
{
    Testbed bed;
    Testbed::Adapter adapter;
    adapter.ttyName = QStringLiteral("ttyUSB16");
    adapter.product = QStringLiteral("");
    QVERIFY(bed.addFromString(Testbed::describe(adapter, 7, 16)));
    QVERIFY(!findPort(QStringLiteral("ttyUSB16")).isNull());
    QVERIFY(!bed.addFromString(QStringLiteral("no such format")));
}

QTEST_GUILESS_MAIN(TestTestbed)
#include "tst_testbed.moc"
