// The line-setting spy (preloaded by CTest) on plain ptys: what Qt asks for must reach the log and come back
// from tcgetattr(), while the pty itself only ever sees CS8/no parity.
#include "serialtalk.h"

#include <QFile>
#include <QSerialPort>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plainpty.h"

namespace {

// Used as a byte offset into the log: whatever is written after this call starts at the returned
// position. A log that does not exist yet gives 0, so reading then begins at the start of the
// file.
qint64 logSize()
{
    return QFileInfo(spyLogPath()).size();
}

// Lines about `pts` written since `from` (pty numbers are reused, so older lines may name the same path).
QStringList logLinesFor(const QString &pts, qint64 from)
{
    // A log that cannot be opened or positioned gives an empty list, which callers cannot tell
    // from a pty that has no lines.
    QFile file(spyLogPath());
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return lines;
    const auto all = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : all) {
        // The space after the path matters: without it "/dev/pts/1" would also match the lines of
        // "/dev/pts/12".
        if (line.startsWith(pts + QLatin1Char(' ')))
            lines << line;
    }
    return lines;
}

// umockdev's preload calls libc directly from its ioctl(), so termios2 calls reach the spy only when the spy
// comes first (CTest and the demo launcher put it there; umockdev-wrapper alone would not).
bool spyBeforeUmockdev()
{
    // The dynamic linker accepts colons as well as spaces between the entries of LD_PRELOAD, so
    // both split the list. The first library that matches decides:
    // "liblinespy.so:libumockdev-preload.so" gives true, the reverse order false, and a list with
    // neither gives false.
    const QStringList preload =
        qEnvironmentVariable("LD_PRELOAD").split(QRegularExpression(QStringLiteral("[: ]")));
    for (const QString &lib : preload) {
        if (lib.contains(QLatin1String("linespy")))
            return true;
        if (lib.contains(QLatin1String("umockdev")))
            return false;
    }
    return false;
}

} // namespace

class TestLineSpy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls init() before each data row as well as before each plain test, so every row
    // reads just its own part of the log even when the kernel hands out the same pty number again.
    void init() { logStart = logSize(); }
    void qtSettingsSucceedAndAreLogged_data();
    void qtSettingsSucceedAndAreLogged();
    void changeOnOpenPort();
    void masterSeesOnlyBaud();
    void otherDescriptorsUntouched();
    void withoutLogVariable();
    void threadsKeepLinesWhole();

private:
    qint64 logStart = 0;
};

void TestLineSpy::initTestCase()
{
    // A skip inside initTestCase() skips all the tests of the class, so none of them fails merely
    // because the preload is absent.
    if (!line::spyLoaded())
        QSKIP("run through CTest: needs LD_PRELOAD=liblinespy.so and VELTRANA_LINESPY_LOG");
}

void TestLineSpy::qtSettingsSucceedAndAreLogged_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    // The logged text after the pty path: rate, data bits and parity letter. Stop bits do not
    // appear in it.
    QTest::addColumn<QString>("expected");
    QTest::newRow("300 7E1") << 300 << int(QSerialPort::Data7) << int(QSerialPort::EvenParity) << "300 7 E";
    QTest::newRow("9600 7E1") << 9600 << int(QSerialPort::Data7) << int(QSerialPort::EvenParity)
                              << "9600 7 E";
    QTest::newRow("9600 8N1") << 9600 << int(QSerialPort::Data8) << int(QSerialPort::NoParity) << "9600 8 N";
    QTest::newRow("38400 8O1") << 38400 << int(QSerialPort::Data8) << int(QSerialPort::OddParity)
                               << "38400 8 O";
    QTest::newRow("custom 250000 7E1")
        << 250000 << int(QSerialPort::Data7) << int(QSerialPort::EvenParity) << "250000 7 E";
}

void TestLineSpy::qtSettingsSucceedAndAreLogged()
{
    QFETCH(int, baud);
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(QString, expected);

    if (baud == 250000 && !spyBeforeUmockdev())
        QSKIP("custom rates go through ioctl(TCSETS2), which umockdev's preload hides from the spy");
    PlainPty pty;
    QVERIFY(!pty.slavePath.isEmpty());
    QSerialPort port;
    port.setPortName(pty.slavePath);
    // On a closed port the setters just store their values; open() is what applies them to the
    // pty, so a refused setting would show up there.
    QVERIFY(port.setBaudRate(baud));
    QVERIFY(port.setDataBits(QSerialPort::DataBits(dataBits)));
    QVERIFY(port.setParity(QSerialPort::Parity(parity)));
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    QCOMPARE(port.baudRate(), baud);
    QCOMPARE(int(port.dataBits()), dataBits);
    QCOMPARE(int(port.parity()), parity);

    // Opening may write the settings in more than one step, so just the last line is compared: it
    // holds the state the port ended up with.
    const QStringList lines = logLinesFor(pty.slavePath, logStart);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.last(), pty.slavePath + QLatin1Char(' ') + expected);
}

void TestLineSpy::changeOnOpenPort()
{
    // Without the spy these setters fail on an open pty; with it they behave as on real hardware.
    PlainPty pty;
    QSerialPort port;
    port.setPortName(pty.slavePath);
    port.setBaudRate(9600);
    QVERIFY(port.open(QIODevice::ReadWrite));
    // On an open port each setter acts at once and changes one property. The last line must
    // therefore combine all three calls: 9600 8 N has become 300 7 E.
    QVERIFY(port.setBaudRate(300));
    QVERIFY(port.setDataBits(QSerialPort::Data7));
    QVERIFY(port.setParity(QSerialPort::EvenParity));
    QCOMPARE(logLinesFor(pty.slavePath, logStart).last(), pty.slavePath + QStringLiteral(" 300 7 E"));
    QVERIFY(port.setParity(QSerialPort::NoParity));
    QVERIFY(port.setDataBits(QSerialPort::Data8));
    QVERIFY(port.setBaudRate(9600));
    QCOMPARE(logLinesFor(pty.slavePath, logStart).last(), pty.slavePath + QStringLiteral(" 9600 8 N"));

    // Read-modify-write by hand: tcgetattr reports the requested bits, not the pty's CS8.
    const int fd = int(port.handle());
    // The port stood at 9600 8 N just before, so seven bits and odd parity in the tcgetattr()
    // result can come from nowhere but these two calls.
    QVERIFY(port.setDataBits(QSerialPort::Data7));
    QVERIFY(port.setParity(QSerialPort::OddParity));
    termios tio;
    QCOMPARE(::tcgetattr(fd, &tio), 0);
    // CSIZE covers a field of several bits, so the whole field is compared. Testing for CS7 alone
    // would also succeed with CS8, which includes that bit on Linux.
    QCOMPARE(int(tio.c_cflag & CSIZE), int(CS7));
    QVERIFY(tio.c_cflag & PARENB);
    QVERIFY(tio.c_cflag & PARODD);
}

void TestLineSpy::masterSeesOnlyBaud()
{
    PlainPty pty;
    QSerialPort port;
    port.setPortName(pty.slavePath);
    port.setBaudRate(300);
    port.setDataBits(QSerialPort::Data7);
    port.setParity(QSerialPort::EvenParity);
    QVERIFY(port.open(QIODevice::ReadWrite));
    termios tio;
    // On Linux, tcgetattr() on the master end returns the settings of the slave end, which makes
    // it a view of the real pty next to the values Qt asked for.
    QCOMPARE(::tcgetattr(pty.master, &tio), 0);
    QCOMPARE(cfgetospeed(&tio), speed_t(B300));
    QCOMPARE(int(tio.c_cflag & CSIZE), int(CS8)); // the pty really runs CS8
    QVERIFY(!(tio.c_cflag & PARENB));
}

void TestLineSpy::otherDescriptorsUntouched()
{
    // A regular file stands for any descriptor that is no terminal; calls on it must fail just as
    // they do in libc. The process id in the name keeps parallel runs apart.
    const QString path = QDir::temp().filePath(QStringLiteral("linespy-plain-%1").arg(::getpid()));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    termios tio{};
    errno = 0;
    QCOMPARE(::tcsetattr(fd, TCSANOW, &tio), -1);
    QCOMPARE(errno, ENOTTY);
    QCOMPARE(::tcgetattr(fd, &tio), -1);
    QCOMPARE(errno, ENOTTY);
    ::close(fd);
    ::unlink(QFile::encodeName(path).constData());
}

void TestLineSpy::withoutLogVariable()
{
    PlainPty pty;
    const QByteArray saved = qgetenv("VELTRANA_LINESPY_LOG");
    // The variable goes away while the process is running, long after the preload was loaded, and
    // no lines may be written from here on.
    qunsetenv("VELTRANA_LINESPY_LOG");
    QSerialPort port;
    port.setPortName(pty.slavePath);
    port.setBaudRate(300);
    port.setDataBits(QSerialPort::Data7);
    port.setParity(QSerialPort::EvenParity);
    // Results are kept in variables and checked after the variable is restored: a failing QVERIFY
    // returns at once and would leave the later tests without a log.
    const bool opened = port.open(QIODevice::ReadWrite);
    const bool changed = opened && port.setDataBits(QSerialPort::Data8);
    qputenv("VELTRANA_LINESPY_LOG", saved);
    QVERIFY(opened);
    QVERIFY(changed);
    QVERIFY(logLinesFor(pty.slavePath, logStart).isEmpty());
}

void TestLineSpy::threadsKeepLinesWhole()
{
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::vector<std::unique_ptr<PlainPty>> ptys;
    std::vector<int> slaves;
    for (int i = 0; i < threads; ++i) {
        ptys.push_back(std::make_unique<PlainPty>());
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
        const int fd = ::open(QFile::encodeName(ptys.back()->slavePath).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0);
        slaves.push_back(fd);
    }
    // QVERIFY and QCOMPARE return just from the function they stand in, so workers count their
    // failures here and the main thread checks the sum.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value because the loop changes it while the threads run. What
        // is captured by reference outlives them, as they are joined below.
        workers.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r) {
                termios tio;
                if (::tcgetattr(slaves[size_t(i)], &tio) != 0)
                    ++failures;
                cfmakeraw(&tio);
                // Even rounds ask for 9600 8 N and odd ones for 300 7 E, so neighbouring lines
                // differ and a lost, doubled or mixed line is noticed.
                tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | PARODD)) | ((r % 2) ? (CS7 | PARENB) : CS8);
                cfsetspeed(&tio, (r % 2) ? B300 : B9600);
                if (::tcsetattr(slaves[size_t(i)], TCSANOW, &tio) != 0)
                    ++failures;
            }
        });
    }
    // Joining comes before the descriptors are closed and before any check that may return:
    // destroying a std::thread that is still joinable ends the program.
    for (auto &worker : workers)
        worker.join();
    for (int fd : slaves)
        ::close(fd);
    QCOMPARE(failures.load(), 0);

    for (int i = 0; i < threads; ++i) {
        const QStringList lines = logLinesFor(ptys[size_t(i)]->slavePath, logStart);
        // One line per tcsetattr() call. Each pty has a single writer, so its 200 lines must be in
        // round order even though the four threads interleave in the file.
        QCOMPARE(lines.size(), rounds);
        const QString prefix = ptys[size_t(i)]->slavePath;
        for (int r = 0; r < rounds; ++r)
            QCOMPARE(lines[r], prefix + ((r % 2) ? QStringLiteral(" 300 7 E") : QStringLiteral(" 9600 8 N")));
    }
}

QTEST_GUILESS_MAIN(TestLineSpy)
#include "tst_linespy.moc"
