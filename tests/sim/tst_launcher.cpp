// The demo launcher veltrana-sim: builds its own testbed, runs the device and starts a child with the spy.
// This executable doubles as that child (--child-*), talking to the simulated device like the tool would.
#include "serialtalk.h"

#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QSerialPort>
#include <QtTest>

#include <cstdio>
#include <cstring>

namespace {

// The name is passed to the launcher as --tty and opened by the child, but the shell test in
// exitCodeOfChild_data spells out /dev/ttyUSB38, so both have to change together.
const QString tty = QStringLiteral("ttyUSB38");

// Asks for the version until the firmware answers `expected`, the launcher having handed the line back
// within a few of its 50 ms watches (until then the bootloader may still announce itself): 0, or
// `wrongAnswer` on another answer, or `silent` when none came within a generous time.
int firmwareAnswers(QSerialPort &port, const QByteArray &expected, int wrongAnswer, int silent)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        const QByteArray reply = line::exchange(port, "/?!VERSION", 300);
        if (reply == expected)
            return 0;
        // What counts is the remainder once the announcements are cut out: "TN_BOOTTN_BOOT" leaves
        // nothing and the loop asks again, while a cut-off "TN_BO" remains and counts as a wrong
        // answer. The replacement works on a copy, because replace() edits in place and the whole
        // reply is still printed below.
        if (!reply.isEmpty() && !QByteArray(reply).replace("TN_BOOT", "").isEmpty()) {
            std::fprintf(stderr, "firmware answered: %s\n", reply.toHex().constData());
            return wrongAnswer;
        }
    }
    return silent;
}

// Whether the launcher has taken the adapter away, looked for over a generous time.
bool adapterGone()
{
    QElapsedTimer clock;
    clock.start();
    while (QFileInfo::exists(QStringLiteral("/dev/") + tty)) {
        if (clock.elapsed() > 20000)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Child: identify on 9600 7E1, switch to the bootloader at 38400 and back. Exit codes tell what went wrong.
int childExchange()
{
    // The tens digit of the exit code names the stage: 1x is the first talk with the firmware, 2x
    // the bootloader, 3x the way back.
    QSerialPort port;
    if (!line::openOnProtocol(port, tty, 1))
        return 10;
    // The WS in the version comes from the --variant option that childTalksToDevice gives the
    // launcher; the two must agree.
    if (line::exchange(port, "/?!VERSION") != "ACK\r\n1.05WS\r\n")
        return 11;
    // The line setting 9600 8N1 differs only in data bits and parity: the device must stay silent.
    if (!line::applySetting(port, SimDevice::lineSettingOf(2)))
        return 12;
    if (!line::exchange(port, "/?!VERSION", 800).isEmpty())
        return 13;
    // QSerialPort opens a tty for exclusive use, so flashPort below could not open it while this
    // one is still held.
    port.close();

    QSerialPort flashPort;
    if (!line::openPort(flashPort, tty, line::bootloaderSetting))
        return 20;
    if (!line::collect(flashPort, 100, 3000).contains("TN_BOOT"))
        return 21;
    flashPort.close();

    if (!line::openOnProtocol(port, tty, 1))
        return 30;
    // A single exchange would be too strict here, since the launcher needs a moment to notice that
    // the port has left 38400 baud.
    return firmwareAnswers(port, "ACK\r\n1.05WS\r\n", 31, 32);
}

// One valid data record and the end-of-file record, for the bootloader checks.
const QByteArray dataRecord(":10000000000102030405060708090A0B0C0D0E0F78");
const QByteArray endRecord(":00000001FF");

// Reads until `maxMs` pass, keeping each read apart.
QByteArrayList reads(QSerialPort &port, int maxMs)
{
    // Unlike line::collect, this uses up the whole of `maxMs` even after data has come, so a late
    // extra byte is still seen. An entry is whatever had arrived by that read: pieces that follow
    // one another too closely end up in one entry.
    QByteArrayList chunks;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < maxMs) {
        // A wait that times out adds no entry, which is why the callers can take an empty list for
        // silence.
        if (port.waitForReadyRead(20))
            chunks << port.readAll();
    }
    return chunks;
}

// Child: one check of a fault option, named by `check`. 0 = as expected; else the step that failed.
int childCheck(const QByteArray &check)
{
    const SimDevice::LineSetting firmware = SimDevice::lineSettingOf(1);
    const QByteArray version("/?!VERSION");
    QSerialPort port;
    // The prefix of the name decides which line setting the port is opened with, and so whether
    // the firmware or the bootloader is at the far end. Codes 10 and 20 mean the port did not
    // open, 99 that no branch knows the name.
    if (!check.startsWith("boot-")) {
        if (!line::openPort(port, tty, firmware))
            return 10;
        if (check == "echo")
            return line::exchange(port, version) == version + "ACK\r\n1.05W\r\n" ? 0 : 11;
        if (check == "version-line")
            return line::exchange(port, version) == "ACK\r\n2.00W\r\n" ? 0 : 11;
        // The length is given because a plain "\0Z" would end at its zero byte and compare as
        // empty. The bytes are those the --noise row sends, ahead of the normal reply.
        if (check == "noise")
            return line::exchange(port, version) == QByteArray("\0Z", 2) + "\r\nACK\r\n1.05W\r\n" ? 0 : 11;
        if (check == "unterminated-value")
            return line::exchange(port, "/?!300IMP!") == "ACK\r\n100" ? 0 : 11;
        if (check == "ack-and-refusal")
            return line::exchange(port, "/?!SET300IMP!200") == "ACK\r\nVALUE_NOT_VALID" ? 0 : 11;
        if (check == "silent")
            return line::exchange(port, version, 1000).isEmpty() ? 0 : 11;
        // The remaining checks look at when bytes arrive, so they write the frame themselves. No
        // event loop runs in the child; the waiting inside reads() is what gets the buffered frame
        // sent.
        port.write(version);
        // The row delays the reply by 700 ms: nothing may come in the first 400 ms, then it should
        // arrive about 300 ms into the second wait.
        if (check == "late-reply") {
            if (!reads(port, 400).isEmpty())
                return 11;
            return line::collect(port, 100, 1000) == "ACK\r\n1.05W\r\n" ? 0 : 12;
        }
        // The 12 bytes of the reply go out in twos, 60 ms apart: six pieces and five gaps, about
        // 300 ms, well inside the 1500 ms. Content is checked first (11), then that no read held
        // more than one piece (12).
        if (check == "chunked") {
            const QByteArrayList chunks = reads(port, 1500);
            if (chunks.join() != "ACK\r\n1.05W\r\n")
                return 11;
            for (const QByteArray &chunk : chunks) {
                if (chunk.size() > 2)
                    return 12;
            }
            return 0;
        }
        if (check == "unplug-after-frames") {
            if (!reads(port, 500).isEmpty())
                return 11;
            return adapterGone() ? 0 : 12;
        }
        return 99;
    }

    if (!line::openPort(port, tty, line::bootloaderSetting))
        return 20;
    // This has to stand before the common steps below, whose reads() would swallow the
    // announcement it waits for.
    if (check == "boot-sample") {
        // The whole demo image, then the device is back in normal mode with the flashed version.
        if (!line::collect(port, 50, 3000).contains("TN_BOOT"))
            return 21;
        if (!line::exchange(port, "FLASH", 3000).contains('\x06'))
            return 22;
        QByteArray failure;
        if (!line::sendImage(port, QStringLiteral(VELTRANA_SAMPLE_HEX), &failure)) {
            std::fprintf(stderr, "sending the image: %s\n", failure.constData());
            return 23;
        }
        // Closing and reopening at the firmware's setting takes the port off 38400 baud. The
        // version expected next is the image's, 1.06W, not the 1.05W the device started with.
        port.close();
        if (!line::openPort(port, tty, firmware))
            return 26;
        return firmwareAnswers(port, "ACK\r\n1.06W\r\n", 27, 28);
    }
    const QByteArrayList announcement = reads(port, 800);
    if (check == "boot-never-announce")
        return announcement.isEmpty() ? 0 : 21;
    // Joined before the search, so that an announcement arriving in parts passes here too; the
    // checks after this one need a bootloader that has announced itself.
    if (!announcement.join().contains("TN_BOOT"))
        return 21;
    // Set as soon as one read holds the full text. Had it come as "TN_" and "BOOT", the joined
    // text above would match but no single read would, which is what the split check wants.
    bool whole = false;
    for (const QByteArray &chunk : announcement)
        whole = whole || chunk.contains("TN_BOOT");
    if (check == "boot-split-announce")
        return whole ? 22 : 0;
    port.write("FLASH");
    const QByteArray goAhead = line::collect(port, 100, 1500);
    if (check == "boot-no-go-ahead")
        return goAhead.isEmpty() ? 0 : 23;
    // The end alone is compared, so a repeated announcement in front of the go-ahead does no harm.
    if (!goAhead.endsWith('\x06'))
        return 23;
    port.write(dataRecord);
    const QByteArrayList first = reads(port, 400);
    // Comparing lists checks the boundary as well as the text: "WRT_P" in one read would fail.
    if (check == "boot-split-answer-at-line")
        return first == QByteArrayList{"WRT", "_P"} ? 0 : 24;
    if (check == "boot-silent-at-line")
        return first.isEmpty() ? 0 : 24;
    if (first != QByteArrayList{QByteArray(1, '\x06')})
        return 24;
    port.write(dataRecord);
    const QByteArray second = reads(port, 400).join();
    if (check == "boot-wrong-answer-at-line")
        return second == "\x15" ? 0 : 25;
    // The silence is tested first, so a bootloader that answers fails at once instead of after
    // adapterGone()'s 20 seconds.
    if (check == "boot-unplug-at-line")
        return second.isEmpty() && adapterGone() ? 0 : 25;
    return 99;
}

QString launcher()
{
    // The launcher is looked for beside this test's own executable, so the build must put both in
    // one directory.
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
    void servesPlainPty_data();
    void servesPlainPty();
    void faultOptions_data();
    void faultOptions();
};

void TestLauncher::initTestCase()
{
    // When initTestCase fails, Qt Test runs none of the test functions, so a missing launcher
    // gives one clear failure showing the path tried.
    QVERIFY2(QFileInfo::exists(launcher()), qPrintable(launcher()));
}

void TestLauncher::exitCodeOfChild_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // A failed `test` leaves the shell with status 1, so 7 can come only from the child having
    // seen the character device.
    QTest::newRow("child sees the port") << QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                                        QStringLiteral("test -c /dev/ttyUSB38 && exit 7")}
                                         << 7;
    QTest::newRow("child sees the adapter in sysfs")
        << QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                       QStringLiteral("grep -qx TALVENOR_GAS /sys/bus/usb/devices/*/product && exit 5")}
        << 5;
    // Without a match, `case` ends with status 0, which differs from the expected 3.
    QTest::newRow("spy preloaded") << QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                                  QStringLiteral(
                                                      "case $LD_PRELOAD in *linespy*) exit 3;; esac")}
                                   << 3;
    // 127 is the shell's customary status for a command that was not found.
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
    // Checked before the code, which means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
}

void TestLauncher::childTalksToDevice()
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // The child is this same executable; main() sees --child-exchange and runs childExchange()
    // instead of the tests.
    process.start(launcher(),
                  QStringList{QStringLiteral("--variant"), QStringLiteral("WS"), QStringLiteral("--tty"), tty,
                              QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                              QStringLiteral("--child-exchange")});
    // Longer than the 20 seconds firmwareAnswers() may take, so that a silent device is reported
    // by the child's exit code rather than by this timeout.
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void TestLauncher::servesPlainPty_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<QByteArray>("reply");
    // No spy in the serial program: the device goes by the baud rate alone, so 8N1 at its speed will do.
    QTest::newRow("its baud rate") << 9600 << QByteArray("ACK\r\n1.05W\r\n");
    QTest::newRow("another baud rate") << 300 << QByteArray();
}

// --serve starts no program: it prints the pty, and any serial program talks to the device there.
void TestLauncher::servesPlainPty()
{
    QFETCH(int, baud);
    QFETCH(QByteArray, reply);
    QProcess process;
    // Keeps standard error out of the output the pty's path is read from.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(launcher(), QStringList{QStringLiteral("--tty"), tty, QStringLiteral("--serve"),
                                          QStringLiteral("--no-pulses")});
    // A failing QVERIFY returns from the function at once; the guard then still stops the server,
    // which would not end by itself. After a good run the process has already ended and the guard
    // has nothing to do.
    const auto stop = qScopeGuard([&] {
        process.terminate();
        process.waitForFinished(5000);
    });
    QVERIFY(process.waitForReadyRead(10000));
    const QString pty = QString::fromLocal8Bit(process.readLine().trimmed());
    QVERIFY2(pty.startsWith(QLatin1String("/dev/pts/")), qPrintable(pty));

    QSerialPort port;
    QVERIFY(line::openPort(port, pty, SimDevice::LineSetting{baud, 8, 'N'}));
    QCOMPARE(line::exchange(port, "/?!VERSION", 1000), reply);
    port.close();

    process.terminate();
    QVERIFY(process.waitForFinished(5000));
    // SIGTERM has to be handled by the launcher: a process killed by the signal would show up as
    // CrashExit.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void TestLauncher::faultOptions_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("check");
    // The name serves as the row's title and as the argument of --child-check, so a new row needs
    // a branch of the same name in childCheck().
    const auto row = [](const char *check, const QStringList &options) {
        QTest::newRow(check) << options << QByteArray(check);
    };
    row("echo", {QStringLiteral("--echo")});
    row("version-line", {QStringLiteral("--version-line"), QStringLiteral("2.00W")});
    // The doubled backslashes pass the escapes on as text, for the launcher to decode: a
    // command-line argument cannot contain a zero byte.
    row("noise", {QStringLiteral("--noise"), QStringLiteral("\\x00Z\\r\\n")});
    row("unterminated-value", {QStringLiteral("--unterminated-value")});
    row("ack-and-refusal", {QStringLiteral("--ack-and-refusal")});
    row("silent", {QStringLiteral("--silent")});
    row("late-reply", {QStringLiteral("--late-reply"), QStringLiteral("700")});
    row("chunked", {QStringLiteral("--chunked"), QStringLiteral("2"), QStringLiteral("--chunk-gap"),
                    QStringLiteral("60")});
    row("unplug-after-frames", {QStringLiteral("--unplug-after-frames"), QStringLiteral("1")});
    // Takes the erase time out of the bootloader rows, so the go-ahead can come within the 1500 ms
    // childCheck() waits for it.
    const QStringList quick{QStringLiteral("--boot-erase-time"), QStringLiteral("0")};
    row("boot-never-announce", quick + QStringList{QStringLiteral("--boot-never-announce")});
    row("boot-split-announce", quick + QStringList{QStringLiteral("--boot-split-announce")});
    row("boot-no-go-ahead", quick + QStringList{QStringLiteral("--boot-no-go-ahead")});
    row("boot-split-answer-at-line",
        quick + QStringList{QStringLiteral("--boot-split-answer-at-line"), QStringLiteral("1")});
    row("boot-silent-at-line",
        quick + QStringList{QStringLiteral("--boot-silent-at-line"), QStringLiteral("1")});
    row("boot-wrong-answer-at-line",
        quick + QStringList{QStringLiteral("--boot-wrong-answer-at-line"), QStringLiteral("2")});
    row("boot-sample", quick);
    row("boot-unplug-at-line",
        quick + QStringList{QStringLiteral("--boot-unplug-at-line"), QStringLiteral("2")});
}

// Each fault option of the executable, alone, as a program on the tool's side sees it.
void TestLauncher::faultOptions()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, check);
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // What stands before "--" is for the launcher, what follows is the program to start with its
    // arguments.
    process.start(launcher(), QStringList{QStringLiteral("--tty"), tty, QStringLiteral("--no-pulses")} +
                                  options +
                                  QStringList{QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                                              QStringLiteral("--child-check"), QString::fromLatin1(check)});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

// Written out instead of QTEST_GUILESS_MAIN because the child modes must branch off before Qt Test
// parses the arguments. The exact argument counts let ordinary test options through to qExec(),
// and the value a child function returns becomes the exit code the launcher passes on.
int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child-check") == 0) {
        QCoreApplication app(argc, argv);
        return childCheck(argv[2]);
    }
    if (argc == 2 && std::strcmp(argv[1], "--child-exchange") == 0) {
        QCoreApplication app(argc, argv);
        return childExchange();
    }
    QCoreApplication app(argc, argv);
    TestLauncher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_launcher.moc"
