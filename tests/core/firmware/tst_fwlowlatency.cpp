// The transfer worker's port in the adapter's low-latency mode: set once the port is open, given back before
// it closes on every way a transfer ends (done, refused line, missing file, stop, the worker destroyed), and
// a transfer that works the same where the driver has no such mode. The spy (preloaded first by CTest) plays
// ftdi_sio; the simulated bootloader runs the adapter's latency timer as the tool's tty asks.
#include "devicebench.h"
#include "firmware/fwthread.h"
#include "serialtalk.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <linux/serial.h>
#include <memory>

namespace {

const int lowLatencyFlag = int(ASYNC_LOW_LATENCY);

const QByteArray image = ":020000040000FA\n"
                         ":100000000C9434000C943E000C943E000C943E0082\n"
                         ":1000100011241FBECFEFD8E0DEBFCDBF0E9440004D\n"
                         ":04004000F894FFCF62\n"
                         ":00000001FF\n";

struct Report
{
    enum_fwupdate_t status;
    int percent;
};

// A bootloader with the adapter model behind a fake adapter, a worker, and the reports that came back.
struct Bench
{
    Bench() : bootloader(adapters.plugBootloader(ttyName)), spy(adapters.spyRecord())
    {
        if (bootloader) {
            bootloader->setLatencyModel(true);
            bootloader->setGoAheadDelayMs(20);
        }
        worker = std::make_unique<fwthread>();
        // Queued to the test's thread: the reports are taken in while the test waits.
        QObject::connect(worker.get(), &fwthread::signalReportResult, &receiver,
                         [this](enum_fwupdate_t status, uint8_t percent) {
                             reports.append({status, percent});
                         });
    }
    ~Bench() { worker.reset(); }

    void start(const QString &file)
    {
        QMetaObject::invokeMethod(worker.get(), "slotStartFirmwareUpdate", Qt::QueuedConnection,
                                  Q_ARG(QString, ttyName), Q_ARG(QString, file));
    }
    bool hasReport(enum_fwupdate_t status) const
    {
        for (const Report &r : reports) {
            if (r.status == status)
                return true;
        }
        return false;
    }
    QList<int> flagsHistory()
    {
        spy.update();
        return spy.serialFlagsHistory();
    }

    const QString ttyName = QStringLiteral("ttyUSB231");
    DeviceBench adapters;
    SimBootloader *bootloader; // started by the test, once its options are set
    LineSpyLog spy;
    QObject receiver;
    std::unique_ptr<fwthread> worker;
    QList<Report> reports;
};

} // namespace

class TestFwLowLatency : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void flagGivenBackOnEveryEnd_data();
    void flagGivenBackOnEveryEnd();
    void flashWithoutDriverSupport();

private:
    QString writeImage(const QByteArray &content);

    QTemporaryDir dir;
};

void TestFwLowLatency::initTestCase()
{
    if (!line::spyLoaded())
        QSKIP("run through CTest: needs the line-setting spy in front of umockdev's library");
    qRegisterMetaType<enum_fwupdate_t>("enum_fwupdate_t");
    qRegisterMetaType<uint8_t>("uint8_t");
    QVERIFY(dir.isValid());
}

QString TestFwLowLatency::writeImage(const QByteArray &content)
{
    static int counter = 0;
    const QString path = dir.filePath(QStringLiteral("image%1.hex").arg(++counter));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// How a transfer is driven to its end, once it has been started.
using Ending = std::function<void(Bench &bench)>;
Q_DECLARE_METATYPE(Ending)

void TestFwLowLatency::flagGivenBackOnEveryEnd_data()
{
    QTest::addColumn<bool>("announce");
    QTest::addColumn<bool>("fileThere");
    QTest::addColumn<int>("refusedLine"); // -1: every line acknowledged
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("finalStatus"); // -1: no final report (stopped)

    const Ending waitForFinal = [](Bench &) {};
    QTest::newRow("done") << true << true << -1 << waitForFinal << int(FWUPDATE_DONE);
    QTest::newRow("refused line") << true << true << 2 << waitForFinal << int(FWUPDATE_ERR_WRITE);
    QTest::newRow("missing file") << true << false << -1 << waitForFinal << int(FWUPDATE_ERR_FILE);
    QTest::newRow("stopped while waiting for the bootloader")
        << false << true << -1 << Ending([](Bench &bench) {
               QTRY_VERIFY(bench.hasReport(FWUPDATE_WAITING));
               QMetaObject::invokeMethod(bench.worker.get(), "slotSetRunFlag", Qt::QueuedConnection,
                                         Q_ARG(bool, false));
           })
        << -1;
    QTest::newRow("worker destroyed while waiting") << false << true << -1 << Ending([](Bench &bench) {
        QTRY_VERIFY(bench.hasReport(FWUPDATE_WAITING));
        bench.worker.reset();
    }) << -1;
}

void TestFwLowLatency::flagGivenBackOnEveryEnd()
{
    QFETCH(bool, announce);
    QFETCH(bool, fileThere);
    QFETCH(int, refusedLine);
    QFETCH(Ending, ending);
    QFETCH(int, finalStatus);

    Bench bench;
    QVERIFY(bench.bootloader);
    bench.bootloader->setAnnounceWhenOpened(announce);
    if (refusedLine >= 0)
        bench.bootloader->setLineFault(refusedLine, {QByteArray(1, '\x15')});
    bench.bootloader->start();
    const QString file = fileThere ? writeImage(image) : dir.filePath(QStringLiteral("missing.hex"));
    QVERIFY(!file.isEmpty());
    bench.start(file);
    ending(bench);
    if (QTest::currentTestFailed())
        return;
    if (finalStatus >= 0)
        QTRY_VERIFY_WITH_TIMEOUT(bench.hasReport(enum_fwupdate_t(finalStatus)), 30000);
    // The flag was set on the open port and is given back before it closes, however the transfer ended.
    QTRY_COMPARE(bench.flagsHistory(), (QList<int>{lowLatencyFlag, 0}));
    if (finalStatus == FWUPDATE_DONE) {
        // Every answer went out with the adapter's timer at 1 ms.
        QVERIFY(bench.bootloader->lowLatency());
        QCOMPARE(bench.bootloader->receivedLines().size(), 5);
    }
}

// Another maker's adapter: no flag, nothing reported but the usual, and the image arrives whole; the
// bootloader's answers simply wait out the adapter's 16 ms timer.
void TestFwLowLatency::flashWithoutDriverSupport()
{
    line::SerialRequestsUnsupported unsupported;
    Bench bench;
    QVERIFY(bench.bootloader);
    bench.bootloader->setAnnounceWhenOpened(true);
    bench.bootloader->start();
    const QString file = writeImage(image);
    QVERIFY(!file.isEmpty());
    bench.start(file);
    QTRY_VERIFY_WITH_TIMEOUT(bench.hasReport(FWUPDATE_DONE), 30000);
    QList<int> statuses;
    for (const Report &r : bench.reports)
        statuses << r.status;
    QCOMPARE(statuses, (QList<int>{FWUPDATE_WAITING, FWUPDATE_PROGRESS, FWUPDATE_PROGRESS, FWUPDATE_PROGRESS,
                                   FWUPDATE_PROGRESS, FWUPDATE_PROGRESS, FWUPDATE_DONE}));
    QCOMPARE(bench.bootloader->receivedLines().size(), 5);
    QCOMPARE(bench.bootloader->restarts(), 1);
    QVERIFY(!bench.bootloader->lowLatency());
    QVERIFY(bench.flagsHistory().isEmpty());
}

QTEST_GUILESS_MAIN(TestFwLowLatency)
#include "tst_fwlowlatency.moc"
