// The adapter's udev rule as udev applies it: udevadm test on fake adapters (umockdev), with the rule as the
// only local rule (a private /etc/udev/rules.d in a mount namespace of its own) beside the system's rules, so
// that 73-seat-late.rules really turns the uaccess tag into access for the logged-in user.
#include "devicebench.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

const QString tty = QStringLiteral("ttyUSB151");
// The first adapter of a testbed sits on port 1 of the fake bus.
const QString usbDevice = QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");

} // namespace

class TestUdevRule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void adapters_data();
    void adapters();

private:
    // udevadm's view of a device (properties, tags, what it runs), empty when it could not run.
    QByteArray udevTest(const QString &sysPath);

    QTemporaryDir rulesDir;
    QStringList namespaceArguments{QStringLiteral("--mount")};
};

void TestUdevRule::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("udevadm")).isEmpty())
        QFAIL("udevadm missing (Debian package udev; scripts/deps.sh installs it)");
    // Without root, a user namespace of its own makes the mounts possible.
    if (::geteuid() != 0)
        namespaceArguments << QStringLiteral("--map-root-user");
    QVERIFY(rulesDir.isValid());
    QVERIFY(QFile::copy(QStringLiteral(VELTRANA_UDEV_RULE),
                        rulesDir.filePath(QFileInfo(QStringLiteral(VELTRANA_UDEV_RULE)).fileName())));
    // systemd's own 99-systemd.rules tags every ttyUSB for systemd; masked by an empty file of its name, the
    // tag can come only from the rule under test.
    QFile mask(rulesDir.filePath(QStringLiteral("99-systemd.rules")));
    QVERIFY(mask.open(QIODevice::WriteOnly));
    mask.close();
    QProcess probe;
    probe.start(QStringLiteral("unshare"), namespaceArguments + QStringList{QStringLiteral("true")});
    QVERIFY(probe.waitForFinished(10000));
    if (probe.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("no mount namespace here: ") + probe.readAllStandardError()));
}

QByteArray TestUdevRule::udevTest(const QString &sysPath)
{
    QProcess udevadm;
    udevadm.setProcessChannelMode(QProcess::MergedChannels);
    // udevadm needs umockdev's preload to see the fake adapters, and nothing else of this process's (the
    // line-setting spy may be built with a sanitizer that udevadm does not carry).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QStringList preloads = environment.value(QStringLiteral("LD_PRELOAD"))
                               .split(QRegularExpression(QStringLiteral("[: ]")), Qt::SkipEmptyParts);
    preloads = preloads.filter(QStringLiteral("umockdev"));
    environment.insert(QStringLiteral("LD_PRELOAD"), preloads.join(QLatin1Char(':')));
    udevadm.setProcessEnvironment(environment);
    udevadm.start(
        QStringLiteral("unshare"),
        namespaceArguments +
            QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                        // udevadm test writes its database and device links: into empty /run and /dev of the
                        // namespace.
                        QStringLiteral("mount --bind \"$0\" /etc/udev/rules.d && mount -t tmpfs none /run && "
                                       "mount -t tmpfs none /dev && exec udevadm test --action=add \"$1\""),
                        rulesDir.path(), sysPath});
    if (!udevadm.waitForFinished(30000) || udevadm.exitCode() != 0) {
        qWarning().noquote() << udevadm.readAll();
        return QByteArray();
    }
    return udevadm.readAll();
}

void TestUdevRule::adapters_data()
{
    QTest::addColumn<QString>("vendorId");
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("ours");
    QTest::newRow("Veltrana adapter") << QStringLiteral("0403") << QStringLiteral("TALVENOR_GAS") << true;
    QTest::newRow("other FTDI adapter")
        << QStringLiteral("0403") << QStringLiteral("FT232R USB UART") << false;
    QTest::newRow("description in other case")
        << QStringLiteral("0403") << QStringLiteral("talvenor_gas") << false;
    QTest::newRow("longer description") << QStringLiteral("0403") << QStringLiteral("TALVENOR_GAS2") << false;
    QTest::newRow("other maker's chip") << QStringLiteral("1a86") << QStringLiteral("TALVENOR_GAS") << false;
}

void TestUdevRule::adapters()
{
    QFETCH(QString, vendorId);
    QFETCH(QString, product);
    QFETCH(bool, ours);
    DeviceBench bench;
    Testbed::Adapter adapter = DeviceBench::adapterNamed(tty);
    adapter.vendorId = vendorId;
    adapter.product = product;
    QVERIFY(bench.plugSilent(adapter));

    const QByteArray port = udevTest(QStringLiteral("/sys/class/tty/") + tty);
    QVERIFY2(port.contains("Reading rules file: /etc/udev/rules.d/70-veltrana-configtool.rules"), port);
    QVERIFY2(port.contains("\nSUBSYSTEM=tty\n"), port); // udevadm got as far as the device's properties
    QCOMPARE(
        QRegularExpression(QStringLiteral("^CURRENT_TAGS=.*:uaccess:"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(port))
            .hasMatch(),
        ours);
    // Tagged for systemd, the adapter becomes a device unit that an enabled monitor is wanted by.
    QCOMPARE(
        QRegularExpression(QStringLiteral("^CURRENT_TAGS=.*:systemd:"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(port))
            .hasMatch(),
        ours);
    // 73-seat-late.rules acts on the tag: the logged-in user gets access to the device node.
    QCOMPARE(port.contains("RUN 'uaccess'"), ours);
    QCOMPARE(port.contains("\nID_MM_DEVICE_IGNORE=1\n"), ours);
    // The stable link by the adapter's serial number, for --port /dev/veltrana/<serial>.
    const QRegularExpression links(QStringLiteral("^DEVLINKS=(.*)$"), QRegularExpression::MultilineOption);
    const QStringList devLinks = links.match(QString::fromUtf8(port)).captured(1).split(QLatin1Char(' '));
    QCOMPARE(devLinks.contains(QStringLiteral("/dev/veltrana/") + adapter.serial), ours);

    const QByteArray usb = udevTest(usbDevice);
    QVERIFY2(usb.contains("DEVTYPE=usb_device"), usb);
    QCOMPARE(usb.contains("\nID_MM_DEVICE_IGNORE=1\n"), ours);
}

QTEST_GUILESS_MAIN(TestUdevRule)
#include "tst_udevrule.moc"
