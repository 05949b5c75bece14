#include "firmware/fwthread.h"

#include "devicebench.h"
#include "fwtestsupport.h"
#include "portholder.h"
#include "serialtalk.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace fwtest;

namespace {

// One worker with its report collector, started and stopped through queued signals.
struct Transfer
{
    ReportCollector collector;
    fwthread *worker = new fwthread();
    WorkerDriver driver{worker, &collector};

    ~Transfer() { delete worker; }
    void start(const QString &port, const QString &file)
    {
        emit driver.signalStartFirmwareUpdate(port, file);
    }
    void stop() { emit driver.signalSetRunFlag(false); }
};

// Runs one transfer in a child process (this executable in worker mode) that lacks root's right to read
// any file: the tests run as root, for whom permission bits mean nothing. The child prints its reports.
const char workerVariable[] = "FWTEST_WORKER_PORT_AND_FILE";

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this thread; threads made afterwards inherit that.
bool dropFileAccessOverride()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (unsigned cap : {unsigned(CAP_DAC_OVERRIDE), unsigned(CAP_DAC_READ_SEARCH)}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

int runWorkerWithoutOverride(int argc, char **argv)
{
    if (!dropFileAccessOverride())
        return 3;
    QCoreApplication app(argc, argv);
    registerReportTypes();
    const QStringList portAndFile = qEnvironmentVariable(workerVariable).split(QLatin1Char('\n'));
    if (portAndFile.size() != 2)
        return 2;
    Transfer transfer;
    transfer.start(portAndFile.at(0), portAndFile.at(1));
    QElapsedTimer clock;
    clock.start();
    while (!transfer.collector.finished() && clock.elapsed() < 30000) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    QByteArray out;
    for (const Report &report : qAsConst(transfer.collector.reports))
        out += QByteArray::number(int(report.status)) + ' ' + QByteArray::number(report.percent) + '\n';
    ::write(STDOUT_FILENO, out.constData(), size_t(out.size()));
    return 0;
}

QByteArray joinLines(const QStringList &lines, const QByteArray &ending, bool endLast)
{
    QByteArray content;
    for (int i = 0; i < lines.size(); ++i) {
        content += lines.at(i).toLatin1();
        if (i + 1 < lines.size() || endLast)
            content += ending;
    }
    return content;
}

QByteArray numberedHex(int count, int from = 0)
{
    QByteArray content;
    for (int i = from; i < from + count; ++i) {
        QByteArray data(16, '\0');
        for (int b = 0; b < 16; ++b)
            data[b] = char((i * 31 + b * 7) & 0xff);
        content += hexRecord(quint16((i * 16) & 0xffff), data) + "\r\n";
    }
    return content;
}

qint64 cpuMs()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

QList<int> parseInts(const QString &text)
{
    QList<int> values;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        values.append(part.trimmed().toInt());
    return values;
}

// Deletes a worker and tells how long that took.
qint64 timedDelete(fwthread *&worker)
{
    QElapsedTimer clock;
    clock.start();
    delete worker;
    worker = nullptr;
    return clock.elapsed();
}

bool nonDecreasingAndAtMost100(const QList<int> &values)
{
    for (int i = 0; i < values.size(); ++i) {
        if (values.at(i) > 100 || values.at(i) < 0)
            return false;
        if (i > 0 && values.at(i) < values.at(i - 1))
            return false;
    }
    return true;
}

} // namespace

class TestFwThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void completeTransfer_data();
    void completeTransfer();
    void bootloaderFaults_data();
    void bootloaderFaults();
    void percentages_data();
    void percentages();
    void announcementOverReads_data();
    void announcementOverReads();
    void stopWhileCounting();
    void stop_data();
    void stop();
    void unplug_data();
    void unplug();
    void seventyThousandLines();
    void badFiles_data();
    void badFiles();
};

void TestFwThread::initTestCase()
{
    registerReportTypes();
}

void TestFwThread::completeTransfer_data()
{
    QTest::addColumn<QByteArray>("content");
    const QStringList lines = smallHexLines();
    QTest::newRow("CRLF") << joinLines(lines, "\r\n", true);
    QTest::newRow("LF") << joinLines(lines, "\n", true);
    QByteArray mixed;
    for (int i = 0; i < lines.size(); ++i)
        mixed += lines.at(i).toLatin1() + (i + 1 == lines.size() ? "" : (i % 2 ? "\n" : "\r\n"));
    QTest::newRow("mixed, last line without end") << mixed;
    // Blank lines are not sent and not counted: the percentages run over the seven records.
    QByteArray blanks;
    for (int i = 0; i < lines.size(); ++i)
        blanks += lines.at(i).toLatin1() + (i % 3 == 1 ? "\r\n\r\n \t\n" : "\n");
    blanks += "\n\r\n  \n";
    QTest::newRow("blank lines between and after the records") << blanks;
}

void TestFwThread::completeTransfer()
{
    QFETCH(QByteArray, content);
    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB60"));
    QVERIFY(boot);
    boot->start();
    boot->setAnnounceWhenOpened(true);
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath(QStringLiteral("app.hex")), content);
    QVERIFY(!path.isEmpty());
    OpenWatch watch(dir.path());
    QVERIFY(watch.isValid());

    Transfer transfer;
    transfer.start(bench.tty(), path);
    QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.finished(), 15000);

    const QList<Report> &reports = transfer.collector.reports;
    QList<int> expectedStatuses{FWUPDATE_WAITING};
    for (int i = 0; i < 7; ++i)
        expectedStatuses << FWUPDATE_PROGRESS;
    expectedStatuses << FWUPDATE_DONE;
    QCOMPARE(transfer.collector.statuses(), expectedStatuses);
    QCOMPARE(reports.first().percent, 0);
    QCOMPARE(transfer.collector.progress(), (QList<int>{14, 28, 42, 57, 71, 85, 100}));
    QCOMPARE(reports.last().percent, 100);

    QVERIFY(boot->flashReceived());
    QCOMPARE(boot->receivedLines(), recordsOf(content));
    QCOMPARE(boot->receivedLines().size(), 7);
    QCOMPARE(watch.opensOf(QStringLiteral("app.hex")), 2); // counted, then sent

    // The bootloader announced itself at once; the 80 x 50 ms pause sits between it and the first line.
    QVERIFY2(reports.at(1).atMs - reports.first().atMs >= 3900,
             qPrintable(QString::number(reports.at(1).atMs - reports.first().atMs)));

    QTRY_VERIFY_WITH_TIMEOUT(line::portIsFree(bench.tty()), 20000);
}

void TestFwThread::bootloaderFaults_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("fileMissing");
    QTest::addColumn<int>("holder"); // 0 none, 1 a QSerialPort here, 2 another process
    QTest::addColumn<QByteArrayList>("everyReply");
    QTest::addColumn<int>("faultLine");
    QTest::addColumn<QByteArrayList>("faultReply");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("linesReceived");
    QTest::addColumn<int>("progressReports");
    QTest::addColumn<int>("fileOpens");     // -1: not counted
    QTest::addColumn<int>("minLastWaitMs"); // from the last progress report to the final one; 0: not checked
    QTest::addColumn<bool>("waiting");      // FWUPDATE_WAITING was reported: the bootloader was asked for

    const QByteArray hex = joinLines(smallHexLines(), "\r\n", true);
    const QByteArrayList ack{QByteArray(1, '\x06')};
    const QByteArrayList none;
    QTest::newRow("port held by another QSerialPort")
        << hex << false << 1 << ack << -1 << none << int(FWUPDATE_ERR_COMPORT) << 0 << 0 << 0 << 0 << false;
    QTest::newRow("port held by another process")
        << hex << false << 2 << ack << -1 << none << int(FWUPDATE_ERR_COMPORT) << 0 << 0 << 0 << 0 << false;
    QTest::newRow("file missing") << hex << true << 0 << ack << -1 << none << int(FWUPDATE_ERR_FILE) << 0 << 0
                                  << 0 << 0 << false;
    QTest::newRow("a folder instead of a file") << QByteArray() << true << 0 << ack << -1 << none
                                                << int(FWUPDATE_ERR_FILE) << 0 << 0 << -1 << 0 << false;
    // A refusal ends the transfer as soon as it arrives, in one piece or after a begun "WRT_P".
    QTest::newRow("0x15 to line 3") << hex << false << 0 << ack << 2 << QByteArrayList{"\x15"}
                                    << int(FWUPDATE_ERR_WRITE) << 3 << 3 << 2 << 0 << true;
    QTest::newRow("other bytes before a 0x06") << hex << false << 0 << ack << 2 << QByteArrayList{"?", "\x06"}
                                               << int(FWUPDATE_ERR_WRITE) << 3 << 3 << 2 << 0 << true;
    QTest::newRow("beginning of WRT_P, then 0x15")
        << hex << false << 0 << ack << 2 << QByteArrayList{"WR", "\x15"} << int(FWUPDATE_ERR_WRITE) << 3 << 3
        << 2 << 90 << true;
    // A token in two reads (USB packets) is one answer.
    QTest::newRow("WRT_P split in two reads") << hex << false << 0 << ack << 1 << QByteArrayList{"WR", "T_P"}
                                              << int(FWUPDATE_DONE) << 7 << 7 << 2 << 0 << true;
    QTest::newRow("every line's WRT_P split") << hex << false << 0 << QByteArrayList{"WRT", "_P"} << -1
                                              << none << int(FWUPDATE_DONE) << 7 << 7 << 2 << 0 << true;
    QTest::newRow("beginning of WRT_P, then 0x06")
        << hex << false << 0 << ack << 1 << QByteArrayList{"WRT_", "\x06"} << int(FWUPDATE_DONE) << 7 << 7
        << 2 << 0 << true;
    QTest::newRow("WRT_P alone acknowledges") << hex << false << 0 << QByteArrayList{"WRT_P"} << -1 << none
                                              << int(FWUPDATE_DONE) << 7 << 7 << 2 << 0 << true;
    QTest::newRow("0x06 among other bytes acknowledges")
        << hex << false << 0 << QByteArrayList{"OK\x06?"} << -1 << none << int(FWUPDATE_DONE) << 7 << 7 << 2
        << 0 << true;
    QTest::newRow("no answer to line 4")
        << hex << false << 0 << ack << 3 << none << int(FWUPDATE_ERR_TIMEOUT) << 4 << 4 << 2 << 4900 << true;
    // The rest of the token never comes: the answer window runs out as for silence.
    QTest::newRow("WRT_ and nothing more") << hex << false << 0 << ack << 3 << QByteArrayList{"WRT_"}
                                           << int(FWUPDATE_ERR_TIMEOUT) << 4 << 4 << 2 << 4900 << true;
    const QStringList lines = smallHexLines();
    QByteArray withEmpty = lines.at(0).toLatin1() + "\r\n\r\n" + lines.at(1).toLatin1() + "\r\n\r\n";
    QTest::newRow("blank lines in the file are skipped")
        << withEmpty << false << 0 << ack << -1 << none << int(FWUPDATE_DONE) << 2 << 2 << 2 << 0 << true;
    // Nothing to flash: the bootloader, which erases first, is not asked for.
    QTest::newRow("empty file") << QByteArray() << false << 0 << ack << -1 << none << int(FWUPDATE_ERR_FILE)
                                << 0 << 0 << 1 << 0 << false;
    QTest::newRow("only blank lines") << QByteArray("\r\n\n \t\n") << false << 0 << ack << -1 << none
                                      << int(FWUPDATE_ERR_FILE) << 0 << 0 << 1 << 0 << false;
}

void TestFwThread::bootloaderFaults()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, fileMissing);
    QFETCH(int, holder);
    QFETCH(QByteArrayList, everyReply);
    QFETCH(int, faultLine);
    QFETCH(QByteArrayList, faultReply);
    QFETCH(int, status);
    QFETCH(int, linesReceived);
    QFETCH(int, progressReports);
    QFETCH(int, fileOpens);
    QFETCH(int, minLastWaitMs);
    QFETCH(bool, waiting);

    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB61"));
    QVERIFY(boot);
    boot->start();
    boot->setAnnounceWhenOpened(true);
    boot->setLineResponder(
        [=](int index, const QByteArray &) { return index == faultLine ? faultReply : everyReply; });

    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("app.hex"));
    if (!fileMissing)
        QVERIFY(!writeFile(path, content).isEmpty());
    if (QByteArray(QTest::currentDataTag()).startsWith("a folder"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("app.hex")));
    OpenWatch watch(dir.path());
    QVERIFY(watch.isValid());

    QSerialPort heldHere;
    PortHolder heldElsewhere;
    if (holder == 1) {
        heldHere.setPortName(bench.tty());
        QVERIFY(heldHere.open(QIODevice::ReadWrite));
    } else if (holder == 2) {
        QVERIFY2(heldElsewhere.hold(bench.tty()), qPrintable(heldElsewhere.errorText()));
    }

    Transfer transfer;
    transfer.start(bench.tty(), path);
    QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.finished(), 20000);

    const QList<Report> &reports = transfer.collector.reports;
    QCOMPARE(int(reports.last().status), status);
    QCOMPARE(reports.last().percent, status == FWUPDATE_DONE ? 100 : 0);
    QCOMPARE(transfer.collector.progress().size(), progressReports);
    QCOMPARE(boot->receivedLines().size(), linesReceived);
    QCOMPARE(boot->receivedLines(), recordsOf(content).mid(0, linesReceived));
    if (fileOpens >= 0) // -1: Qt itself opens a folder before it refuses it
        QCOMPARE(watch.opensOf(QStringLiteral("app.hex")), fileOpens);
    QCOMPARE(transfer.collector.has(FWUPDATE_WAITING), waiting);
    if (!waiting) {
        QTest::qWait(200); // the announcement would come 20 ms after the port opened
        QVERIFY(!boot->flashReceived());
    }
    if (minLastWaitMs > 0) {
        const qint64 waited = reports.last().atMs - reports.at(reports.size() - 2).atMs;
        QVERIFY2(waited >= minLastWaitMs, qPrintable(QString::number(waited)));
    }

    if (holder == 1)
        heldHere.close();
    if (holder == 2)
        QVERIFY(heldElsewhere.release());
    // Whatever went wrong, the port is given back.
    QTRY_VERIFY_WITH_TIMEOUT(line::portIsFree(bench.tty()), 20000);
}

void TestFwThread::percentages_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("addedAfterCounting");
    QTest::addColumn<QString>("expectedStart");

    QTest::newRow("3 lines") << 3 << 0 << QStringLiteral("33,66,100");
    QTest::newRow("200 lines") << 200 << 0 << QStringLiteral("0,1,1,2");
    QTest::newRow("3 lines, grown to 5 after counting") << 3 << 2 << QStringLiteral("33,66,100,100,100");
}

void TestFwThread::percentages()
{
    QFETCH(int, lines);
    QFETCH(int, addedAfterCounting);
    QFETCH(QString, expectedStart);

    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB62"));
    QVERIFY(boot);
    boot->start();
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath(QStringLiteral("app.hex")), numberedHex(lines));
    QVERIFY(!path.isEmpty());

    Transfer transfer;
    transfer.start(bench.tty(), path);
    QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.has(FWUPDATE_WAITING), 5000);
    if (addedAfterCounting > 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        file.write(numberedHex(addedAfterCounting, lines));
    }
    boot->announce();
    QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.finished(), 20000);

    const QList<int> progress = transfer.collector.progress();
    const QList<int> expected = parseInts(expectedStart);
    QCOMPARE(progress.mid(0, expected.size()), expected);
    QCOMPARE(progress.size(), lines + addedAfterCounting);
    QVERIFY(nonDecreasingAndAtMost100(progress));
    QCOMPARE(progress.last(), 100);
    QCOMPARE(int(transfer.collector.reports.last().status), int(FWUPDATE_DONE));
    QCOMPARE(transfer.collector.reports.last().percent, 100);
    QCOMPARE(boot->receivedLines().size(), lines + addedAfterCounting);
}

void TestFwThread::announcementOverReads_data()
{
    QTest::addColumn<QByteArrayList>("pieces"); // written 200 ms apart; empty: the simulator's own split
    QTest::addColumn<bool>("recognised");

    QTest::newRow("simulator's split announcement") << QByteArrayList() << true;
    QTest::newRow("noise, an early go-ahead byte, then TN_ + BOOT")
        << QByteArrayList{"garbage\x06", "TN_", "BOOT"} << true;
    QTest::newRow("byte by byte") << QByteArrayList{"T", "N", "_", "B", "O", "O", "T"} << true;
    QTest::newRow("a byte between the pieces") << QByteArrayList{"TN_", "xBOOT"} << false;
}

void TestFwThread::announcementOverReads()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(bool, recognised);

    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB63"));
    QVERIFY(boot);
    boot->start();
    QTemporaryDir dir;
    const QByteArray content = joinLines(smallHexLines(), "\n", true);
    const QString path = writeFile(dir.filePath(QStringLiteral("app.hex")), content);

    Transfer transfer;
    transfer.start(bench.tty(), path);
    QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.has(FWUPDATE_WAITING), 5000);

    // Each piece its own read on the tool's side, as USB packets come in on the adapter's latency timer. The
    // clock starts before the piece that may complete the word goes out: "FLASH" cannot come earlier.
    QElapsedTimer sinceAnnouncement;
    if (pieces.isEmpty()) {
        boot->setAnnounceSplit(true);
        sinceAnnouncement.start();
        boot->announce();
    }
    for (const QByteArray &piece : qAsConst(pieces)) {
        sinceAnnouncement.start();
        QCOMPARE(::write(bench.master(), piece.constData(), size_t(piece.size())), ssize_t(piece.size()));
        QTest::qWait(200);
    }
    if (recognised) {
        QTRY_VERIFY_WITH_TIMEOUT(boot->flashReceived(), 20000);
    } else {
        // Nothing to wait for: the worker is given the time a "FLASH" would take, and none may come.
        QTest::qWait(800);
        QVERIFY(!boot->flashReceived());
        // The word whole, amid other bytes, still works afterwards.
        sinceAnnouncement.start();
        QCOMPARE(::write(bench.master(), "xxTN_BOOTyy", 11), ssize_t(11));
        QTRY_VERIFY_WITH_TIMEOUT(boot->flashReceived(), 20000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.finished(), 20000);
    QCOMPARE(int(transfer.collector.reports.last().status), int(FWUPDATE_DONE));
    QCOMPARE(boot->receivedLines(), linesOf(content));
    // The go-ahead came 100 ms after "FLASH", inside the pause, which still ran its full 4 s.
    const qint64 firstLineAt = transfer.collector.reports.at(1).atMs;
    QVERIFY2(firstLineAt - (transfer.collector.clock.elapsed() - sinceAnnouncement.elapsed()) >= 3950,
             qPrintable(QString::number(firstLineAt)));
}

void TestFwThread::stop_data()
{
    QTest::addColumn<int>("phase"); // 0 announcement, 1 pause after FLASH, 2 answer to a line
    QTest::addColumn<bool>("byDestruction");

    QTest::newRow("stop while waiting for the bootloader") << 0 << false;
    QTest::newRow("stop during the pause after FLASH") << 1 << false;
    QTest::newRow("stop while waiting for a line's answer") << 2 << false;
    QTest::newRow("worker destroyed while waiting for the bootloader") << 0 << true;
}

void TestFwThread::stop()
{
    QFETCH(int, phase);
    QFETCH(bool, byDestruction);

    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB64"));
    QVERIFY(boot);
    boot->start();
    boot->setLineResponder([](int index, const QByteArray &) {
        return index == 1 ? QByteArrayList() : QByteArrayList{QByteArray(1, '\x06')};
    });
    QTemporaryDir dir;
    const QString path =
        writeFile(dir.filePath(QStringLiteral("app.hex")), joinLines(smallHexLines(), "\n", true));
    OpenWatch watch(dir.path());
    QVERIFY(watch.isValid());

    auto transfer = std::make_unique<Transfer>();
    transfer->start(bench.tty(), path);
    QTRY_VERIFY_WITH_TIMEOUT(transfer->collector.has(FWUPDATE_WAITING), 5000);
    if (phase >= 1) {
        boot->announce();
        QTRY_VERIFY_WITH_TIMEOUT(boot->flashReceived(), 20000);
    }
    if (phase == 2) {
        QTRY_VERIFY_WITH_TIMEOUT(boot->receivedLines().size() == 2, 20000);
        // The two lines go out within a few milliseconds; their queued reports may not have been taken in
        // yet.
        QTRY_COMPARE_WITH_TIMEOUT(transfer->collector.progress().size(), 2, 20000);
    }
    const int reportsBefore = transfer->collector.reports.size();

    if (byDestruction) {
        // The destructor gives a running transfer 500 ms to see the request, then the port is free.
        QVERIFY2(timedDelete(transfer->worker) >= 500, "the worker was not given its time");
        QVERIFY(line::portIsFree(bench.tty()));
    } else {
        // The worker lets go of the port by itself. Waiting for the bootloader or for a line's answer it
        // would hold it for ever or until its own time-out report; in the pause after "FLASH" it would go on
        // to open the file for sending.
        transfer->stop();
        QTRY_VERIFY_WITH_TIMEOUT(line::portIsFree(bench.tty()), 30000);
        QVERIFY2(timedDelete(transfer->worker) >= 500, "the worker was not given its time");
    }

    // A stopped transfer ends silently; the file was opened for counting, and for sending only once lines
    // went out.
    QTest::qWait(300);
    QCOMPARE(transfer->collector.reports.size(), reportsBefore);
    QVERIFY(!transfer->collector.finished());
    QCOMPARE(boot->flashReceived(), phase >= 1);
    QCOMPARE(watch.opensOf(QStringLiteral("app.hex")), phase == 2 ? 2 : 1);
}

void TestFwThread::unplug_data()
{
    QTest::addColumn<bool>("whileSending");
    QTest::newRow("cable pulled while waiting for the bootloader") << false;
    QTest::newRow("cable pulled while waiting for a line's answer") << true;
}

void TestFwThread::unplug()
{
    QFETCH(bool, whileSending);

    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB64"));
    QVERIFY(boot);
    boot->start();
    boot->setLineResponder([](int index, const QByteArray &) {
        return index == 1 ? QByteArrayList() : QByteArrayList{QByteArray(1, '\x06')};
    });
    QTemporaryDir dir;
    const QString path =
        writeFile(dir.filePath(QStringLiteral("app.hex")), joinLines(smallHexLines(), "\n", true));

    auto transfer = std::make_unique<Transfer>();
    transfer->start(bench.tty(), path);
    QTRY_VERIFY_WITH_TIMEOUT(transfer->collector.has(FWUPDATE_WAITING), 5000);
    if (whileSending) {
        boot->announce();
        QTRY_VERIFY_WITH_TIMEOUT(boot->receivedLines().size() == 2, 20000);
    }
    boot->unplug();

    // A dead port makes the port's waits return at once; the worker must still pace itself. Measured in
    // processor time, which a busy machine does not stretch: a worker that sleeps between its looks uses
    // next to none, one that spins uses as much as it is given.
    const qint64 cpuBefore = cpuMs();
    QTest::qWait(1000);
    const qint64 cpuUsed = cpuMs() - cpuBefore;
    QVERIFY2(cpuUsed < 500, qPrintable(QString::number(cpuUsed)));

    if (whileSending) {
        // No answer can come any more: the designed time-out, not earlier.
        QTRY_VERIFY_WITH_TIMEOUT(transfer->collector.finished(), 30000);
        const QList<Report> &reports = transfer->collector.reports;
        QCOMPARE(int(reports.last().status), int(FWUPDATE_ERR_TIMEOUT));
        const qint64 waited = reports.last().atMs - reports.at(reports.size() - 2).atMs;
        QVERIFY2(waited >= 4900, qPrintable(QString::number(waited)));
    } else {
        // The announcement never comes; the stop request still ends the transfer silently.
        transfer->stop();
        const qint64 destroyed = timedDelete(transfer->worker);
        QVERIFY2(destroyed >= 500, qPrintable(QString::number(destroyed)));
        QVERIFY(!line::lockFileExists(bench.tty())); // the port closed
        QTest::qWait(100);
        QVERIFY(!transfer->collector.finished());
    }
}

void TestFwThread::seventyThousandLines()
{
    constexpr int lines = 70000;
    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB63"));
    QVERIFY(boot);
    boot->start();
    boot->setAnnounceWhenOpened(true);
    boot->setGoAheadDelayMs(0);
    QTemporaryDir dir;
    const QByteArray content = numberedHex(lines);
    const QString path = writeFile(dir.filePath(QStringLiteral("big.hex")), content);
    QVERIFY(!path.isEmpty());

    // Seventy thousand lines in the debug output would drown the test log.
    QLoggingCategory::setFilterRules(QStringLiteral("veltrana.firmware.debug=false"));
    auto restoreLogging = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });

    Transfer transfer;
    transfer.start(bench.tty(), path);
    QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.finished(), 120000);

    const QList<int> progress = transfer.collector.progress();
    QCOMPARE(int(transfer.collector.reports.last().status), int(FWUPDATE_DONE));
    QCOMPARE(transfer.collector.reports.last().percent, 100);
    QCOMPARE(progress.size(), lines);
    QVERIFY(nonDecreasingAndAtMost100(progress));
    QCOMPARE(progress.first(), 0);
    QCOMPARE(progress.at(lines / 2 - 1), 50);
    QCOMPARE(progress.last(), 100);
    const QList<QByteArray> received = boot->receivedLines();
    QCOMPARE(received.size(), lines);
    QCOMPARE(received.last(), linesOf(content).last());

    const QList<Report> &reports = transfer.collector.reports;
    const qint64 sendingMs = reports.last().atMs - reports.at(1).atMs;
    qInfo("%d lines sent in %lld ms (%.0f lines/s)", lines, sendingMs,
          sendingMs > 0 ? lines * 1000.0 / double(sendingMs) : 0.0);
}

void TestFwThread::stopWhileCounting()
{
    // 200 MB of records: counting them takes seconds, longer than a user waits for a closing dialog.
    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB63"));
    QVERIFY(boot);
    boot->start();
    boot->setAnnounceWhenOpened(true);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.hex"));
    {
        QByteArray block;
        for (int i = 0; i < 4096; ++i)
            block += hexRecord(quint16(i * 16), QByteArray(16, char(i))) + "\r\n";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        while (file.size() < 200LL * 1024 * 1024)
            QCOMPARE(file.write(block), qint64(block.size()));
    }
    OpenWatch watch(dir.path());
    QVERIFY(watch.isValid());

    Transfer transfer;
    transfer.start(bench.tty(), path);
    int opens = 0; // opensOf tells each open once
    QTRY_VERIFY_WITH_TIMEOUT((opens += watch.opensOf(QStringLiteral("huge.hex"))) > 0, 20000);
    QTest::qWait(100); // well into the counting

    transfer.stop();
    QTRY_VERIFY_WITH_TIMEOUT(line::portIsFree(bench.tty()), 60000);
    const qint64 destroyed = timedDelete(transfer.worker);
    QVERIFY2(destroyed >= 500, qPrintable(QString::number(destroyed)));

    // Stopped while counting: no report at all, the bootloader never asked for. A worker that only looked
    // at the request once the count was done would have said it waits for the bootloader first.
    QTest::qWait(100);
    QVERIFY(transfer.collector.reports.isEmpty());
    QVERIFY(!boot->flashReceived());
}

// Lines of arbitrary bytes, none empty and none holding a line end; `top` bounds the byte values.
QByteArray binaryLines(int count, int top)
{
    QByteArray content;
    quint32 seed = 12345;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int length = 1 + int((seed >> 16) % 60);
        for (int b = 0; b < length; ++b) {
            seed = seed * 1103515245u + 12345u;
            char c = char((seed >> 16) % quint32(top));
            if (c == '\n' || c == '\r')
                c = '\0';
            content += c;
        }
        content += '\n';
    }
    return content;
}

enum FileKind
{
    Plain,
    NoReadPermission,  // mode 000, opened by a worker without root's override
    ReadPermission,    // the same worker with an ordinary readable file, to show that it works at all
    GoneAfterCounting, // deleted while the worker waits for the bootloader: the second opening fails
    ReadFailsCounting, // reads fail past the first block while the lines are counted (child worker)
    ReadFailsSending,  // the same while the lines are sent (child worker)
    Fifo,              // a FIFO without a writer: opening it would wait for ever
    EndlessDevice      // /dev/zero: counting it would never end
};

void TestFwThread::badFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("exactLines"); // the bootloader receives the file's lines byte for byte

    const QByteArray hex = joinLines(smallHexLines(), "\r\n", true);
    QTest::newRow("control characters and zero bytes")
        << binaryLines(40, 0x80) << int(Plain) << int(FWUPDATE_DONE) << true;
    // Bytes above 0x7f go through the stream's decoding and come out as UTF-8: one line per line all the
    // same.
    QTest::newRow("bytes above 0x7f") << binaryLines(40, 0x100) << int(Plain) << int(FWUPDATE_DONE) << false;
    QTest::newRow("one long line of binary data, no line end")
        << binaryLines(1, 0x80).repeated(200).replace('\n', 'x') << int(Plain) << int(FWUPDATE_DONE) << false;
    QTest::newRow("no read permission") << hex << int(NoReadPermission) << int(FWUPDATE_ERR_FILE) << true;
    QTest::newRow("read permission, same reduced rights")
        << hex << int(ReadPermission) << int(FWUPDATE_DONE) << true;
    QTest::newRow("deleted after counting")
        << hex << int(GoneAfterCounting) << int(FWUPDATE_ERR_FILE) << true;
    // Larger than one read of the stream, so that the failing reads come after good ones.
    QByteArray large;
    for (int i = 0; i < 1000; ++i)
        large += hexRecord(quint16(i * 16), QByteArray(16, char(i))) + "\r\n";
    QTest::newRow("read fails while counting")
        << large << int(ReadFailsCounting) << int(FWUPDATE_ERR_FILE) << false;
    QTest::newRow("read fails while sending")
        << large << int(ReadFailsSending) << int(FWUPDATE_ERR_FILE) << false;
    QTest::newRow("FIFO") << hex << int(Fifo) << int(FWUPDATE_ERR_FILE) << false;
    QTest::newRow("endless device") << hex << int(EndlessDevice) << int(FWUPDATE_ERR_FILE) << false;
}

void TestFwThread::badFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(bool, exactLines);

    DeviceBench bench;
    SimBootloader *boot = bench.plugBootloader(QStringLiteral("ttyUSB79"));
    QVERIFY(boot);
    boot->start();
    boot->setAnnounceWhenOpened(kind != GoneAfterCounting);
    boot->setGoAheadDelayMs(0);
    // A real bootloader refuses lines that are no HEX records; here only the worker's reading of the file
    // counts.
    boot->setLineResponder([](int, const QByteArray &) { return QByteArrayList{QByteArray(1, '\x06')}; });
    QTemporaryDir dir;
    QString path = writeFile(dir.filePath(QStringLiteral("app.hex")), content);
    QVERIFY(!path.isEmpty());
    if (kind == NoReadPermission)
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0) == 0);
    if (kind == Fifo) {
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    if (kind == EndlessDevice)
        path = QStringLiteral("/dev/zero");
    OpenWatch watch(dir.path());
    QVERIFY(watch.isValid());
    // Opening the FIFO would wait for a writer for ever; this one lets it go, so that it shows below.
    std::optional<FifoReleaser> releaser;
    if (kind == Fifo)
        releaser.emplace(path);

    QList<int> statuses;
    QList<int> progress;
    const bool readFails = kind == ReadFailsCounting || kind == ReadFailsSending;
    if (kind == NoReadPermission || kind == ReadPermission || readFails) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(workerVariable), bench.tty() + QLatin1Char('\n') + path);
        if (readFails) {
            env.insert(QStringLiteral("LD_PRELOAD"),
                       QStringLiteral(READFAULT_LIBRARY ":") + env.value(QStringLiteral("LD_PRELOAD")));
            env.insert(QStringLiteral("FWTEST_READ_FAULT_SUFFIX"), QStringLiteral("/app.hex"));
            env.insert(QStringLiteral("FWTEST_READ_FAULT_OPENING"),
                       kind == ReadFailsCounting ? QStringLiteral("1") : QStringLiteral("2"));
        }
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(40000));
        QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() != 2)
                continue;
            statuses << fields.at(0).toInt();
            if (fields.at(0).toInt() == FWUPDATE_PROGRESS)
                progress << fields.at(1).toInt();
        }
    } else {
        QLoggingCategory::setFilterRules(QStringLiteral("veltrana.firmware.debug=false"));
        auto restoreLogging = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        Transfer transfer;
        transfer.start(bench.tty(), path);
        if (kind == GoneAfterCounting) {
            QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.has(FWUPDATE_WAITING), 5000);
            QVERIFY(QFile::remove(path));
            boot->announce();
        }
        // Counting /dev/zero would never end: that the transfer ends at all shows it was not read.
        QTRY_VERIFY_WITH_TIMEOUT(transfer.collector.finished(), 30000);
        statuses = transfer.collector.statuses();
        progress = transfer.collector.progress();
    }

    QVERIFY(!statuses.isEmpty());
    QCOMPARE(statuses.last(), status);
    QVERIFY(nonDecreasingAndAtMost100(progress));
    const QList<QByteArray> received = boot->receivedLines();
    if (status == FWUPDATE_DONE) {
        QCOMPARE(progress.size(), recordsOf(content).size());
        QCOMPARE(received.size(), progress.size());
        if (!progress.isEmpty())
            QCOMPARE(progress.last(), 100);
        if (exactLines)
            QCOMPARE(received, recordsOf(content));
        for (const QByteArray &line : received)
            QVERIFY(!line.isEmpty());
    } else if (kind == ReadFailsSending) {
        // The lines read before the failure went out; the rest of the file never did, and it is no success.
        QCOMPARE(statuses.first(), int(FWUPDATE_WAITING));
        QVERIFY(!statuses.contains(FWUPDATE_DONE));
        QVERIFY(!progress.isEmpty());
        QVERIFY(progress.last() < 100);
        QVERIFY(received.size() < linesOf(content).size());
        QTRY_VERIFY_WITH_TIMEOUT(line::portIsFree(bench.tty()), 20000);
    } else {
        // Nothing of an unreadable file reaches the device, and the port is given back. A FIFO is refused
        // by what it is, without being opened.
        if (kind == Fifo)
            QCOMPARE(watch.opensOf(QStringLiteral("app.hex")), 0);
        QCOMPARE(statuses.first() == FWUPDATE_WAITING, kind == GoneAfterCounting);
        QCOMPARE(boot->flashReceived(), kind == GoneAfterCounting);
        QVERIFY(progress.isEmpty());
        QVERIFY(received.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(line::portIsFree(bench.tty()), 20000);
    }
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(workerVariable))
        return runWorkerWithoutOverride(argc, argv);
    const int held = PortHolder::serveIfChild(argc, argv);
    if (held >= 0)
        return held;
    QCoreApplication app(argc, argv);
    TestFwThread test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fwthread.moc"
