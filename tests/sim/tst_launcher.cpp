// The demo launcher veltrana-sim: builds its own testbed, runs the device and starts a child with the spy.
// This executable doubles as that child (--child-*), talking to the simulated device like the tool would.
#include "simfixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <cstring>

namespace {

const QString tty = QStringLiteral("ttyUSB38");

// Child: identify on 9600 7E1, switch to the bootloader at 38400 and back. Exit codes tell what went wrong.
int childExchange()
{
    QSerialPort port;
    if (!SimFixture::openPort(port, tty, SimDevice::LineSetting{9600, 7, 'E'}))
        return 10;
    if (SimFixture::exchange(port, "/?!VERSION") != "ACK\r\n1.05WS\r\n")
        return 11;
    // The line setting 9600 8N1 differs only in data bits and parity: the device must stay silent.
    if (!SimFixture::applySetting(port, SimDevice::LineSetting{9600, 8, 'N'}))
        return 12;
    if (!SimFixture::exchange(port, "/?!VERSION", 800).isEmpty())
        return 13;
    port.close();

    QSerialPort flashPort;
    if (!SimFixture::openPort(flashPort, tty, SimDevice::LineSetting{38400, 8, 'N'}))
        return 20;
    if (!SimFixture::collect(flashPort, 100, 3000).contains("TN_BOOT"))
        return 21;
    flashPort.close();

    QThread::msleep(300); // the launcher hands the line back to the firmware
    if (!SimFixture::openPort(port, tty, SimDevice::LineSetting{9600, 7, 'E'}))
        return 30;
    if (SimFixture::exchange(port, "/?!VERSION") != "ACK\r\n1.05WS\r\n")
        return 31;
    return 0;
}

QString launcher()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("veltrana-sim"));
}

} // namespace

class TestLauncher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exitCodeOfChild_data();
    void exitCodeOfChild();
    void childTalksToDevice();
};

void TestLauncher::initTestCase()
{
    QVERIFY2(QFileInfo::exists(launcher()), qPrintable(launcher()));
}

void TestLauncher::exitCodeOfChild_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("child sees the port") << QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                                        QStringLiteral("test -c /dev/ttyUSB38 && exit 7")}
                                         << 7;
    QTest::newRow("child sees the adapter in sysfs")
        << QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                       QStringLiteral("grep -qx TALVENOR_GAS /sys/bus/usb/devices/*/product && exit 5")}
        << 5;
    QTest::newRow("spy preloaded") << QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                                  QStringLiteral(
                                                      "case $LD_PRELOAD in *linespy*) exit 3;; esac")}
                                   << 3;
    QTest::newRow("missing tool") << QStringList{QStringLiteral("/nonexistent/tool")} << 127;
}

void TestLauncher::exitCodeOfChild()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(launcher(), QStringList{QStringLiteral("--tty"), tty, QStringLiteral("--")} + arguments);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
}

void TestLauncher::childTalksToDevice()
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(launcher(),
                  QStringList{QStringLiteral("--variant"), QStringLiteral("WS"), QStringLiteral("--tty"), tty,
                              QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                              QStringLiteral("--child-exchange")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--child-exchange") == 0) {
        QCoreApplication app(argc, argv);
        return childExchange();
    }
    QCoreApplication app(argc, argv);
    TestLauncher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_launcher.moc"
