// The line-setting spy (preloaded by CTest) as a USB-serial driver for TIOCGSERIAL/TIOCSSERIAL on plain ptys:
// it keeps the flags per pty with ftdi_sio's rules for a user, logs every accepted change for the simulator,
// and answers like a pty (ENOTTY) when told that the driver has no such requests.
#include "link/lowlatency.h"
#include "sim/linespylog.h"

#include <QFile>
#include <QSerialPort>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "plainpty.h"
#include "serialtalk.h"

namespace {

int flagsOf(int fd, int *error = nullptr)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        if (error)
            *error = errno;
        return -1;
    }
    return serial.flags;
}

// Sets the whole flags word as a program would: read, change, write. errno of a refusal, 0 on success.
int setFlags(int fd, int flags)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return errno;
    serial.flags = flags;
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0 ? 0 : errno;
}

} // namespace

class TestLineSpySerial : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void flagsKeptAndLogged();
    void onlyUserFlagsChange_data();
    void onlyUserFlagsChange();
    void standardRateLeavesFlagsAlone();
    void unsupportedDriverAnswersLikeAPty();
    void lowLatencyOnQtPort();
    void parseSerialLine_data();
    void parseSerialLine();
};

void TestLineSpySerial::initTestCase()
{
    if (!line::spyLoaded())
        QSKIP("run through CTest: needs LD_PRELOAD=liblinespy.so and VELTRANA_LINESPY_LOG");
}

// An adapter starts without flags, keeps what a user sets for as long as it is plugged in (also across
// closing and opening), and the simulator reads every change from the log in order.
void TestLineSpySerial::flagsKeptAndLogged()
{
    PlainPty pty;
    QVERIFY(!pty.slavePath.isEmpty());
    LineSpyLog log = LineSpyLog::forPty(pty.slavePath);

    int fd = ::open(QFile::encodeName(pty.slavePath).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    QCOMPARE(flagsOf(fd), 0);
    QCOMPARE(setFlags(fd, ASYNC_LOW_LATENCY), 0);
    QCOMPARE(flagsOf(fd), int(ASYNC_LOW_LATENCY));
    ::close(fd);

    fd = ::open(QFile::encodeName(pty.slavePath).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    QCOMPARE(flagsOf(fd), int(ASYNC_LOW_LATENCY));
    QVERIFY(log.update());
    QVERIFY(log.lowLatency());
    QCOMPARE(setFlags(fd, ASYNC_LOW_LATENCY | ASYNC_CALLOUT_NOHUP), 0);
    QCOMPARE(setFlags(fd, 0), 0);
    ::close(fd);

    QVERIFY(log.update());
    QCOMPARE(log.serialFlagsHistory(),
             (QList<int>{int(ASYNC_LOW_LATENCY), int(ASYNC_LOW_LATENCY | ASYNC_CALLOUT_NOHUP), 0}));
    QVERIFY(!log.lowLatency());
    QVERIFY(!log.hasSetting()); // flags are no line setting
}

void TestLineSpySerial::onlyUserFlagsChange_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("error");
    QTest::newRow("low latency") << int(ASYNC_LOW_LATENCY) << 0;
    QTest::newRow("custom speed") << int(ASYNC_SPD_CUST) << 0;
    QTest::newRow("hang-up on callout") << int(ASYNC_CALLOUT_NOHUP) << 0;
    QTest::newRow("skip test (privileged)") << int(ASYNC_SKIP_TEST) << EPERM;
    QTest::newRow("low latency with a privileged bit") << int(ASYNC_LOW_LATENCY | ASYNC_HUP_NOTIFY) << EPERM;
}

// ftdi_sio for a user without CAP_SYS_ADMIN: bits outside ASYNC_USR_MASK refuse the whole request.
void TestLineSpySerial::onlyUserFlagsChange()
{
    QFETCH(int, flags);
    QFETCH(int, error);
    PlainPty pty;
    LineSpyLog log = LineSpyLog::forPty(pty.slavePath);
    const int fd = ::open(QFile::encodeName(pty.slavePath).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    QCOMPARE(setFlags(fd, flags), error);
    QCOMPARE(flagsOf(fd), error ? 0 : flags);
    ::close(fd);
    log.update();
    QCOMPARE(log.serialFlagsHistory(), error ? QList<int>() : QList<int>{flags});
}

// Qt reads the flags whenever it sets a standard rate and writes them only to clear a custom speed: with the
// flag kept clear, a port in low-latency mode changes its rate without any further TIOCSSERIAL.
void TestLineSpySerial::standardRateLeavesFlagsAlone()
{
    PlainPty pty;
    LineSpyLog log = LineSpyLog::forPty(pty.slavePath);
    QSerialPort port;
    port.setPortName(pty.slavePath);
    QVERIFY(port.open(QIODevice::ReadWrite));
    LowLatency latency;
    QVERIFY(latency.enable(port));
    QVERIFY(port.setBaudRate(9600));
    QVERIFY(port.setBaudRate(38400));
    QCOMPARE(flagsOf(port.handle()), int(ASYNC_LOW_LATENCY));
    latency.restore(port);
    port.close();
    log.update();
    QCOMPARE(log.serialFlagsHistory(), (QList<int>{int(ASYNC_LOW_LATENCY), 0}));
    QCOMPARE(log.current().baud, 38400);
}

// A driver without the requests: ENOTTY as from a pty, nothing logged, and the tool's port works on.
void TestLineSpySerial::unsupportedDriverAnswersLikeAPty()
{
    line::SerialRequestsUnsupported unsupported;
    PlainPty pty;
    LineSpyLog log = LineSpyLog::forPty(pty.slavePath);
    QSerialPort port;
    port.setPortName(pty.slavePath);
    QVERIFY(port.open(QIODevice::ReadWrite));
    int error = 0;
    QCOMPARE(flagsOf(port.handle(), &error), -1);
    QCOMPARE(error, ENOTTY);

    LowLatency latency;
    QVERIFY(!latency.enable(port));
    QVERIFY(!latency.isHeld());
    QVERIFY(port.setBaudRate(38400));
    QCOMPARE(port.write("FLASH"), qint64(5));
    QVERIFY(port.waitForBytesWritten(1000));
    char buffer[8] = {};
    QCOMPARE(::read(pty.master, buffer, sizeof buffer), ssize_t(5));
    QCOMPARE(QByteArray(buffer, 5), QByteArray("FLASH"));
    latency.restore(port);
    port.close();

    log.update();
    QVERIFY(log.serialFlagsHistory().isEmpty());
    QVERIFY(!log.lowLatency());
}

// The flags a port had before the tool came are what it leaves: a set flag stays set, other bits stay.
void TestLineSpySerial::lowLatencyOnQtPort()
{
    struct Case
    {
        int before;
        QList<int> logged; // what the tool's open and close write
    };
    const QList<Case> cases{
        {0, {int(ASYNC_LOW_LATENCY), 0}},
        {int(ASYNC_CALLOUT_NOHUP), {int(ASYNC_CALLOUT_NOHUP | ASYNC_LOW_LATENCY), int(ASYNC_CALLOUT_NOHUP)}},
        {int(ASYNC_LOW_LATENCY), {}}};
    for (const Case &c : cases) {
        PlainPty pty;
        const int fd = ::open(QFile::encodeName(pty.slavePath).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0);
        QCOMPARE(setFlags(fd, c.before), 0);
        LineSpyLog log = LineSpyLog::forPty(pty.slavePath);

        QSerialPort port;
        port.setPortName(pty.slavePath);
        QVERIFY(port.open(QIODevice::ReadWrite));
        LowLatency latency;
        QVERIFY(latency.enable(port));
        QCOMPARE(flagsOf(port.handle()), c.before | int(ASYNC_LOW_LATENCY));
        latency.restore(port);
        port.close();

        QCOMPARE(flagsOf(fd), c.before);
        ::close(fd);
        log.update();
        QCOMPARE(log.serialFlagsHistory(), c.logged);
    }
}

void TestLineSpySerial::parseSerialLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("flags");
    QTest::newRow("low latency") << QByteArray("/dev/pts/3 serial 0x2000\n") << true << 0x2000;
    QTest::newRow("none") << QByteArray("/dev/pts/3 serial 0x0") << true << 0;
    QTest::newRow("line setting") << QByteArray("/dev/pts/3 38400 8 N") << false << 0;
    QTest::newRow("no value") << QByteArray("/dev/pts/3 serial 0x") << false << 0;
    QTest::newRow("decimal") << QByteArray("/dev/pts/3 serial 8192") << false << 0;
    QTest::newRow("not hex") << QByteArray("/dev/pts/3 serial 0xZZ") << false << 0;
    QTest::newRow("other kind") << QByteArray("/dev/pts/3 flags 0x2000") << false << 0;
}

void TestLineSpySerial::parseSerialLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, ok);
    QFETCH(int, flags);
    QByteArray pts;
    int parsed = -1;
    QCOMPARE(LineSpyLog::parseSerialLine(line, &pts, &parsed), ok);
    if (ok) {
        QCOMPARE(pts, QByteArray("/dev/pts/3"));
        QCOMPARE(parsed, flags);
    }
    // The line-setting parser never takes a flags line for a setting.
    LineSpyLog::Setting setting;
    if (line.contains(" serial "))
        QVERIFY(!LineSpyLog::parseLine(line, &pts, &setting));
}

QTEST_GUILESS_MAIN(TestLineSpySerial)
#include "tst_linespy_serial.moc"
