/*
 * Checks a simulated USB serial adapter from both of its ends: what QSerialPortInfo and the files
 * under /sys report about it, and whether bytes pass between the master descriptor that addAdapter
 * returns and a QSerialPort opened by tty name. Each test builds its own Testbed and uses tty
 * names no other test here uses. The last test pulls an adapter and plugs it in again, calling the
 * same byte check after each change.
 */
#include "sim/testbed.h"

#include <QDir>
#include <QFile>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Lists the ports anew on each call, so a test sees the adapters added or removed since the last
// one. A null info means the name is not listed, which the removal checks rely on.
QSerialPortInfo findPort(const QString &ttyName)
{
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (info.portName() == ttyName)
            return info;
    }
    return QSerialPortInfo();
}

// A file that cannot be opened gives the same empty array as an empty file. Trimming drops the
// newline, so values compare with plain literals.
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
    // The time is checked only between reads, so the limit holds only for a descriptor whose read
    // returns at once when nothing is there.
    while (data.size() < count && timer.elapsed() < timeoutMs) {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of file and errors count as "nothing yet" and are retried until the time is up; the
        // caller sees them only as missing data. One read may also bring more than `count` bytes,
        // up to 256.
        if (n > 0)
            data.append(buffer, int(n));
        else
            QThread::msleep(5);
    }
    return data;
}

// Opens the tool end and checks that bytes pass both ways through `master`.
bool talks(int master, const QString &ttyName, QByteArray *why)
{
    QSerialPort port;
    port.setPortName(ttyName);
    port.setBaudRate(9600);
    if (!port.open(QIODevice::ReadWrite)) {
        *why = "open: " + port.errorString().toUtf8();
        return false;
    }
    // Ten bytes, hence the count of 10 below. The result of the wait is ignored because what
    // arrives at the master decides.
    port.write("/?!VERSION");
    port.waitForBytesWritten(1000);
    const QByteArray got = readMaster(master, 10, 2000);
    if (got != "/?!VERSION") {
        *why = "master read " + got.toHex();
        return false;
    }
    if (::write(master, "ACK\r\n", 5) != 5) {
        *why = "master write failed";
        return false;
    }
    QByteArray received;
    // The reply may come in pieces. The 2000 ms apply to each wait, not to the whole loop.
    while (received.size() < 5 && port.waitForReadyRead(2000))
        received += port.readAll();
    if (received != "ACK\r\n") {
        *why = "port read " + received.toHex();
        return false;
    }
    return true;
}

// Puts /dev/null in the master's place, as a simulated cable pull does: the pty number becomes free.
void freeMaster(int master)
{
    // dup2 closes the master and puts /dev/null under the same descriptor number in one step, so
    // the number stays occupied and a later open cannot receive it.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, master);
    ::close(null);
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
    void replugUnderSameName_data();
    void replugUnderSameName();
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
    // The port list shows underscores of the product string as spaces: TALVENOR_GAS in sysfs
    // becomes TALVENOR GAS here.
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
        // The directory name is not known beforehand, so the serial number set above identifies
        // the device. Entries without a serial file read as empty and are passed over.
        if (readSysfs(devices.filePath(entry + QStringLiteral("/serial"))) == "FTXYZ123")
            found = devices.filePath(entry);
    }
    QVERIFY2(!found.isEmpty(), qPrintable(entries.join(QLatin1Char(' '))));
    QCOMPARE(readSysfs(found + QStringLiteral("/product")), QByteArray("TALVENOR_GAS"));
    QCOMPARE(readSysfs(found + QStringLiteral("/manufacturer")), QByteArray("FTDI"));
    QCOMPARE(readSysfs(found + QStringLiteral("/idVendor")), QByteArray("0403"));
    QCOMPARE(readSysfs(found + QStringLiteral("/idProduct")), QByteArray("6001"));
    // With an empty root or "/", the next check would find the machine's real /sys and pass for
    // the wrong reason.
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
    // Removing one adapter must leave the other listed.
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
    // The wait also returns false when nothing is left to write, so an empty write buffer counts
    // as success.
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
    // Here the adapter goes in as text, and the answer is a bool instead of a master descriptor,
    // so only the listing is checked.
    QVERIFY(bed.addFromString(Testbed::describe(adapter, 7, 16)));
    QVERIFY(!findPort(QStringLiteral("ttyUSB16")).isNull());
    QVERIFY(!bed.addFromString(QStringLiteral("no such format")));
}

void TestTestbed::replugUnderSameName_data()
{
    QTest::addColumn<bool>("freeFirst");
    QTest::newRow("master still held when removed") << false;
    QTest::newRow("device end closed before removal") << true;
}

// A pulled adapter comes back under its old name, more than once, with a fresh pty; another adapter that
// gets the freed pty number meanwhile works too.
void TestTestbed::replugUnderSameName()
{
    QFETCH(bool, freeFirst);

    const QString tty = QStringLiteral("ttyUSB17");
    Testbed bed;
    Testbed::Adapter adapter;
    adapter.ttyName = tty;
    int master = bed.addAdapter(adapter);
    QVERIFY(master >= 0);
    QByteArray why;
    QVERIFY2(talks(master, tty, &why), why.constData());

    // The second round removes an adapter that was itself plugged in again.
    for (int round = 1; round <= 2; ++round) {
        if (freeFirst)
            freeMaster(master);
        QVERIFY(bed.removeAdapter(tty));
        QVERIFY(findPort(tty).isNull());
        QVERIFY(!QFileInfo::exists(QStringLiteral("/dev/") + tty));

        // First round only: ttyUSB18 stays plugged in the bed, so adding it again would return -1.
        if (freeFirst && round == 1) {
            // Takes the pty number just freed.
            Testbed::Adapter other;
            other.ttyName = QStringLiteral("ttyUSB18");
            const int otherMaster = bed.addAdapter(other);
            QVERIFY(otherMaster >= 0);
            QVERIFY2(talks(otherMaster, other.ttyName, &why), why.constData());
        }

        // FTPLUG1, then FTPLUG2: a new serial each round tells the fresh entry from a stale one
        // under the same name.
        adapter.serial = QStringLiteral("FTPLUG%1").arg(round);
        const int previous = master;
        master = bed.addAdapter(adapter);
        QVERIFY(master >= 0);
        // The old descriptor is expected to be still open, so its number cannot be given out
        // again.
        QVERIFY(master != previous);
        QCOMPARE(bed.addAdapter(adapter), -1);
        const QSerialPortInfo info = findPort(tty);
        QCOMPARE(info.serialNumber(), adapter.serial);
        QCOMPARE(info.systemLocation(), QStringLiteral("/dev/") + tty);
        QVERIFY2(talks(master, tty, &why), why.constData());
        // Skipped after freeMaster, because /dev/null reads as empty in any case and would prove
        // nothing. Otherwise this waits the full 100 ms for bytes that must not come.
        if (!freeFirst)
            QCOMPARE(readMaster(previous, 1, 100), QByteArray()); // the old pty no longer hears the tool
    }
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestTestbed)
#include "tst_testbed.moc"
