// The simulated bootloader seen from the firmware worker's side: QSerialPort at 38400 8N1 on the fake
// adapter.
#include "hexrecord.h"
#include "devicebench.h"
#include "serialtalk.h"

#include "sim/simbootloader.h"

#include <QSerialPort>
#include <QtTest>

#include <atomic>

namespace {

const QString tty = QStringLiteral("ttyUSB32");
const QByteArray ack(1, '\x06');
const QByteArray nak(1, '\x15');

// Takes the type first, unlike hexRecord(), so that the tables below read as type, address, data.
QByteArray record(int type, quint16 address, const QByteArray &data)
{
    return hexRecord(address, data, type);
}

// Changes just the last checksum digit, '0' to '1' and anything else to '0'. The line keeps its
// length and stays valid hex, so nothing but the checksum can be the reason for a refusal. The
// line must not be empty or end in a line break.
QByteArray withWrongChecksum(QByteArray line)
{
    line[line.size() - 1] = line.endsWith('0') ? '1' : '0';
    return line;
}

// The bootloader on a bench adapter and the firmware worker's end of the line.
struct BootLine
{
    DeviceBench bench;
    SimBootloader *boot = nullptr;
    QSerialPort port;

    // Leaves the bootloader plugged but not started, so a test can still choose page size, timing
    // or announcements before it calls start(). Returns false when plugging gave no bootloader;
    // boot must not be used then.
    bool setUp()
    {
        boot = bench.plugBootloader(tty);
        if (boot)
            boot->setGoAheadDelayMs(20);
        return boot != nullptr;
    }
    bool open() { return line::openPort(port, tty, line::bootloaderSetting); }
    // Announcement, "FLASH", go-ahead: the bootloader then takes lines.
    bool handshake()
    {
        // Needs a started bootloader and an open port. Asking for the announcement here makes the
        // handshake independent of any repeat interval.
        boot->announce();
        if (!line::collect(port, 50, 2000).contains("TN_BOOT"))
            return false;
        // The reply must be exactly the one ack byte; anything that arrives along with it makes
        // the handshake fail.
        return line::exchange(port, "FLASH", 2000) == ack;
    }
    QByteArray send(const QByteArray &frame) { return line::exchange(port, frame, 1000); }
    // The destructor body runs before the members are destroyed, so the port is closed while the
    // bench still exists.
    ~BootLine() { port.close(); }
};

} // namespace

class TestSimBootloader : public QObject
{
    Q_OBJECT

private slots:
    void recordJudgement_data();
    void recordJudgement();
    void endOfFileKeepsImageAndRestarts();
    void announcements_data();
    void announcements();
    void announcementWhileClosed_data();
    void announcementWhileClosed();
    void wireTiming();
    void sampleImage();
};

void TestSimBootloader::recordJudgement_data()
{
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QByteArrayList>("lines");
    // Entry i is the complete reply to line i.
    QTest::addColumn<QByteArrayList>("answers");

    const QByteArray data16(16, '\x5a');
    const QByteArray good = record(0, 0x0000, data16);
    QTest::newRow("good data record") << 128 << QByteArrayList{good} << QByteArrayList{ack};
    QTest::newRow("lower-case hex digits") << 128 << QByteArrayList{good.toLower()} << QByteArrayList{ack};
    // A refused line does not end the transfer: the same record sent correctly is still accepted.
    QTest::newRow("wrong checksum, then a good record")
        << 128 << QByteArrayList{withWrongChecksum(good), good} << QByteArrayList{nak, ack};
    QTest::newRow("no colon") << 128 << QByteArrayList{good.mid(1)} << QByteArrayList{nak};
    QTest::newRow("not hex") << 128 << QByteArrayList{":10000000XYZ"} << QByteArrayList{nak};
    // Length byte 0x10 promises 16 data bytes and a checksum, 17 bytes after the header. Four hex
    // digits less leave 15.
    QTest::newRow("shorter than its length says")
        << 128 << QByteArrayList{good.left(good.size() - 4)} << QByteArrayList{nak};
    QTest::newRow("longer than its length says") << 128 << QByteArrayList{good + "00"} << QByteArrayList{nak};
    QTest::newRow("unknown record type")
        << 128 << QByteArrayList{record(6, 0, QByteArray())} << QByteArrayList{nak};
    QTest::newRow("end of file with data")
        << 128 << QByteArrayList{record(1, 0, "\x01")} << QByteArrayList{nak};
    // The records cover 0x00-0x0f and 0x10-0x1f. The second fills the page, and WRT_P comes in
    // place of the ack, not after it.
    QTest::newRow("page of 32 bytes completes with the second record")
        << 32 << QByteArrayList{record(0, 0x0000, data16), record(0, 0x0010, data16)}
        << QByteArrayList{ack, "WRT_P"};
    // The second record covers 0x18-0x27, the last 8 bytes of page 0 and the first 8 of page 1, so
    // page 0 has 24 of its 32 bytes. The third fills the gap at 0x10-0x17 and completes it; page 1
    // stays partial.
    QTest::newRow("a record over two pages completes the first")
        << 32
        << QByteArrayList{record(0, 0x0000, data16), record(0, 0x0018, data16), record(0, 0x0010, data16)}
        << QByteArrayList{ack, ack, "WRT_P"};
    // 32 bytes arrive but they cover just 16 addresses, so a page is judged by the addresses
    // filled and not by the number of bytes received.
    QTest::newRow("the same bytes twice fill no page")
        << 32 << QByteArrayList{record(0, 0x0000, data16), record(0, 0x0000, data16)}
        << QByteArrayList{ack, ack};
}

void TestSimBootloader::recordJudgement()
{
    QFETCH(int, pageSize);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArrayList, answers);

    BootLine bench;
    QVERIFY(bench.setUp());
    bench.boot->setPageSize(pageSize);
    bench.boot->start();
    QVERIFY(bench.open());
    QVERIFY(bench.handshake());
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(bench.send(lines.at(i)), answers.at(i));
    // Refused lines are listed too, while "FLASH" is not; it appears in the log checked below,
    // which is why the indexes there are shifted by one.
    QCOMPARE(bench.boot->receivedLines(), lines);
    QCOMPARE(bench.boot->restarts(), 0);

    // The log holds "FLASH" and every line, stamped in order, with the port's speed.
    const QList<SimBootloader::Received> log = bench.boot->receivedLog();
    QCOMPARE(log.size(), lines.size() + 1);
    QCOMPARE(log.first().bytes, QByteArray("FLASH"));
    for (int i = 0; i < log.size(); ++i) {
        QCOMPARE(log.at(i).baud, 38400);
        if (i > 0) {
            QCOMPARE(log.at(i).bytes, lines.at(i - 1));
            QVERIFY(log.at(i).endNs > log.at(i - 1).endNs);
        }
    }
}

void TestSimBootloader::endOfFileKeepsImageAndRestarts()
{
    BootLine bench;
    QVERIFY(bench.setUp());
    std::atomic<int> restartsSeen{0};
    // Gives the check after reopening its meaning: with this on, silence there shows that normal
    // mode suppresses the announcement.
    bench.boot->setAnnounceWhenOpened(true);
    bench.boot->setRestartHandler([&] { ++restartsSeen; });
    bench.boot->start();
    QVERIFY(bench.open());
    QVERIFY(bench.handshake());

    // The explicit length is needed because the data begins with a zero byte, which would
    // otherwise end the string.
    QCOMPARE(bench.send(record(4, 0, QByteArray("\x00\x01", 2))), ack); // upper address 0x0001xxxx
    QCOMPARE(bench.send(record(0, 0xfffe, "AB")), ack);
    QCOMPARE(bench.send(record(2, 0, QByteArray("\x10\x00", 2))), ack); // segment 0x1000 -> 0x10000
    QCOMPARE(bench.send(record(0, 0x0010, "CD")), ack);
    QVERIFY(bench.boot->image().isEmpty()); // kept only at the end
    QCOMPARE(bench.send(record(1, 0, QByteArray())), ack);
    // The restart handler may run later than the ack arrives, so the counter is atomic and is
    // waited for instead of read once.
    QTRY_COMPARE(restartsSeen.load(), 1);
    QCOMPARE(bench.boot->restarts(), 1);
    // 0x10000 + 0xfffe gives 0x1fffe for "AB". The segment record then replaces that base instead
    // of adding to it: 0x1000 * 16 + 0x0010 is 0x10010 for "CD", where a sum of both bases would
    // give 0x20010.
    const QMap<quint32, quint8> expected{{0x1fffe, 'A'}, {0x1ffff, 'B'}, {0x10010, 'C'}, {0x10011, 'D'}};
    QCOMPARE(bench.boot->image(), expected);

    // Normal mode: the bootloader takes no more lines, and announces itself on no new opening, until it is
    // entered again.
    QCOMPARE(bench.send(record(0, 0, "EF")), QByteArray());
    bench.port.close();
    QVERIFY(bench.open());
    QCOMPARE(line::collect(bench.port, 50, 300), QByteArray());
    // The announce() call inside handshake() is what enters the bootloader again.
    QVERIFY(bench.handshake());
    QCOMPARE(bench.send(record(0, 0, "EF")), ack);
    QCOMPARE(bench.send(record(1, 0, QByteArray())), ack);
    QTRY_COMPARE(restartsSeen.load(), 2);
    // The second image replaces the first, and its record lands at 0: neither the old bytes nor
    // the old base address carry over.
    QCOMPARE(bench.boot->image(), (QMap<quint32, quint8>{{0, 'E'}, {1, 'F'}}));
}

void TestSimBootloader::announcements_data()
{
    QTest::addColumn<bool>("split");
    QTest::addColumn<bool>("goAhead");
    QTest::newRow("whole, with go-ahead") << false << true;
    QTest::newRow("split over two reads") << true << true;
    QTest::newRow("no go-ahead") << false << false;
}

// Repeated until "FLASH" comes, each whole or in two reads; then the go-ahead or nothing at all.
void TestSimBootloader::announcements()
{
    QFETCH(bool, split);
    QFETCH(bool, goAhead);

    BootLine bench;
    QVERIFY(bench.setUp());
    bench.boot->setAnnounceIntervalMs(300);
    bench.boot->setAnnounceSplit(split);
    bench.boot->setSendsGoAhead(goAhead);
    bench.boot->start();
    QVERIFY(bench.open());

    // Three announcements, however long a busy machine takes for them.
    QByteArrayList reads;
    QElapsedTimer clock;
    clock.start();
    // Counted over the joined reads, because a split announcement is complete in no single read.
    while (reads.join().count("TN_BOOT") < 3 && clock.elapsed() < 30000) {
        if (bench.port.waitForReadyRead(50))
            reads << bench.port.readAll();
    }
    const QByteArray all = reads.join();
    QVERIFY2(all.count("TN_BOOT") >= 3, all.constData());
    // The bytes must be whole announcements back to back, with no stray or missing piece between
    // them.
    QCOMPARE(all, QByteArray("TN_BOOT").repeated(all.count("TN_BOOT")));
    bool anyWhole = false;
    for (const QByteArray &read : qAsConst(reads))
        anyWhole = anyWhole || read.contains("TN_BOOT");
    // Shows that the split setting had its effect: with it no single read holds a complete
    // announcement, without it at least one does.
    QCOMPARE(anyWhole, !split);

    const QByteArray answer = line::exchange(bench.port, "FLASH", 600);
    QCOMPARE(answer, goAhead ? ack : QByteArray());
    QCOMPARE(line::collect(bench.port, 50, 700), QByteArray()); // no more announcements
    // Checked without a go-ahead as well, where it tells an answer held back on purpose from a
    // "FLASH" that never arrived.
    QVERIFY(bench.boot->flashReceived());
}

void TestSimBootloader::announcementWhileClosed_data()
{
    QTest::addColumn<bool>("latencyModel");
    QTest::newRow("written at once") << false;
    QTest::newRow("through the adapter's latency timer") << true;
}

// The user held both keys while the tool had the port closed: the announcement waits in the line for the
// next opening, with or without the adapter holding it back first.
void TestSimBootloader::announcementWhileClosed()
{
    QFETCH(bool, latencyModel);

    BootLine bench;
    QVERIFY(bench.setUp());
    bench.boot->setLatencyModel(latencyModel);
    bench.boot->start();
    bench.boot->announce();
    QTest::qWait(100); // longer than the latency timer
    QVERIFY(bench.open());
    // The comparison is exact: the waiting announcement is neither lost nor doubled by the
    // opening.
    QCOMPARE(line::collect(bench.port, 50, 1000), QByteArray("TN_BOOT"));
}

// A line of 43 characters takes about 11 ms at 38400 baud before the bootloader can judge it.
void TestSimBootloader::wireTiming()
{
    BootLine bench;
    QVERIFY(bench.setUp());
    bench.boot->setWireTiming(true);
    bench.boot->start();
    QVERIFY(bench.open());
    QVERIFY(bench.handshake());
    const QByteArray line = record(0, 0, QByteArray(16, 'x'));
    // One colon, 2 digits of length, 4 of address, 2 of type, 32 of data and 2 of checksum.
    QCOMPARE(line.size(), 43);
    QElapsedTimer clock;
    clock.start();
    bench.port.write(line);
    QVERIFY(bench.port.waitForReadyRead(1000));
    const qint64 took = clock.nsecsElapsed();
    QCOMPARE(bench.port.readAll(), ack);
    // At 8N1 a character is 10 bits, about 260 microseconds at 38400 baud. 44 of them, the line
    // and the answer byte, make 11.44 ms. There is no tight upper limit, since a busy machine may
    // take longer.
    QVERIFY2(took >= 44 * 260000LL, qPrintable(QString::number(took)));
}

// The shipped demo image goes through whole: every line acknowledged, a WRT_P per full page, the image kept.
void TestSimBootloader::sampleImage()
{
    QFile file(QStringLiteral(VELTRANA_SAMPLE_HEX));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Trimming first drops the final line break, which would otherwise add an empty last entry and
    // upset the comparison with the number of answers.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QVERIFY(lines.size() > 300);
    QCOMPARE(lines.last().trimmed(), QByteArray(":00000001FF"));

    BootLine bench;
    QVERIFY(bench.setUp());
    bench.boot->start();
    QVERIFY(bench.open());
    QVERIFY(bench.handshake());
    QByteArray failure;
    const auto answers = line::sendImage(bench.port, QStringLiteral(VELTRANA_SAMPLE_HEX), &failure);
    QVERIFY2(answers, failure.constData());
    QCOMPARE(answers->size(), lines.size());
    QCOMPARE(bench.boot->restarts(), 1);
    const QMap<quint32, quint8> image = bench.boot->image();
    // 0x1300 distinct addresses from 0 to 0x12ff leave no room for a hole in the image.
    QCOMPARE(image.size(), 0x1300);
    QCOMPARE(image.firstKey(), 0u);
    QCOMPARE(image.lastKey(), 0x12ffu);
    // 4864 bytes in pages of 128 make 38 full pages. The test sets no page size, so it relies on
    // the bootloader's default being 128.
    QCOMPARE(answers->count("WRT_P"), 0x1300 / 128);
    QByteArray version;
    // 0x100 to 0x115 are 22 addresses, the length of the version text. value() gives 0 for an
    // absent address, so a gap would fail the comparison.
    for (quint32 a = 0x100; a < 0x116; ++a)
        version.append(char(image.value(a)));
    QCOMPARE(version, QByteArray("Veltrana firmware 1.06"));
}

QTEST_GUILESS_MAIN(TestSimBootloader)
#include "tst_simbootloader.moc"
