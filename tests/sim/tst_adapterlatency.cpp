// The adapter's latency rule: what the tool receives when, for bytes the device wrote at given moments.
#include "sim/adapterlatency.h"

#include <QtTest>

using Clock = AdapterLatency::Clock;
using std::chrono::milliseconds;

// One write of the device: `bytes` of them at `atMs` after the start.
struct Feed
{
    int atMs;
    int bytes;
};
Q_DECLARE_METATYPE(QVector<Feed>)

class TestAdapterLatency : public QObject
{
    Q_OBJECT

private slots:
    void handOver_data();
    void handOver();
    void lowLatencySwitchedWhileHeld();
    void drainGivesEverythingInOrder();
};

void TestAdapterLatency::handOver_data()
{
    QTest::addColumn<QVector<Feed>>("feeds");
    QTest::addColumn<bool>("lowLatency");
    QTest::addColumn<QVector<int>>("atOnce"); // bytes handed over at once, per feed
    QTest::addColumn<int>("heldAfter");       // bytes still held after the last feed
    QTest::addColumn<int>("dueMs");           // when the rest goes out, -1: nothing held

    QTest::newRow("one byte waits the whole timer")
        << QVector<Feed>{{0, 1}} << false << QVector<int>{0} << 1 << 16;
    QTest::newRow("low latency: one millisecond")
        << QVector<Feed>{{0, 1}} << true << QVector<int>{0} << 1 << 1;
    QTest::newRow("61 bytes are one short of a packet")
        << QVector<Feed>{{0, 61}} << false << QVector<int>{0} << 61 << 16;
    QTest::newRow("a whole packet goes at once")
        << QVector<Feed>{{0, 62}} << false << QVector<int>{62} << 0 << -1;
    QTest::newRow("a packet and a rest that waits")
        << QVector<Feed>{{0, 70}} << false << QVector<int>{62} << 8 << 16;
    QTest::newRow("two packets") << QVector<Feed>{{0, 124}} << false << QVector<int>{124} << 0 << -1;
    QTest::newRow("more bytes do not restart the timer")
        << QVector<Feed>{{0, 10}, {10, 10}} << false << QVector<int>{0, 0} << 20 << 16;
    QTest::newRow("bytes that fill a packet later send it; the timer restarts for the rest")
        << QVector<Feed>{{0, 30}, {5, 40}} << false << QVector<int>{0, 62} << 8 << 21;
    QTest::newRow("byte by byte at 38400 baud")
        << QVector<Feed>{{0, 1}, {1, 1}, {2, 1}} << false << QVector<int>{0, 0, 0} << 3 << 16;
}

void TestAdapterLatency::handOver()
{
    QFETCH(QVector<Feed>, feeds);
    QFETCH(bool, lowLatency);
    QFETCH(QVector<int>, atOnce);
    QFETCH(int, heldAfter);
    QFETCH(int, dueMs);

    const Clock::time_point start = Clock::now();
    AdapterLatency chip;
    QByteArray sent;
    for (int i = 0; i < feeds.size(); ++i) {
        QByteArray bytes(feeds[i].bytes, '\0');
        for (int b = 0; b < bytes.size(); ++b)
            bytes[b] = char('A' + (sent.size() + b) % 26);
        sent += bytes;
        const Clock::time_point at = start + milliseconds(feeds[i].atMs);
        QCOMPARE(chip.release(at, lowLatency), QByteArray()); // none of these rows runs out between feeds
        QCOMPARE(chip.take(bytes, at).size(), atOnce[i]);
    }

    const auto due = chip.due(lowLatency);
    QCOMPARE(due.has_value(), dueMs >= 0);
    QCOMPARE(chip.isEmpty(), heldAfter == 0);
    if (dueMs < 0)
        return;
    QCOMPARE(*due, start + milliseconds(dueMs));
    // Not a moment early, then all of the rest, the last bytes written.
    QCOMPARE(chip.release(*due - std::chrono::microseconds(1), lowLatency), QByteArray());
    QCOMPARE(chip.release(*due, lowLatency), sent.right(heldAfter));
    QVERIFY(chip.isEmpty());
    QVERIFY(!chip.due(lowLatency));
}

// The tool may switch its tty to low latency while bytes wait: the shorter timer applies from then on.
void TestAdapterLatency::lowLatencySwitchedWhileHeld()
{
    const Clock::time_point start = Clock::now();
    AdapterLatency chip;
    QVERIFY(chip.take("ACK", start).isEmpty());
    QCOMPARE(chip.release(start + milliseconds(2), false), QByteArray());
    QCOMPARE(chip.release(start + milliseconds(2), true), QByteArray("ACK"));
}

void TestAdapterLatency::drainGivesEverythingInOrder()
{
    const Clock::time_point start = Clock::now();
    AdapterLatency chip;
    QVERIFY(chip.take("WRT", start).isEmpty());
    QVERIFY(chip.take("_P", start + milliseconds(3)).isEmpty());
    QCOMPARE(chip.drain(), QByteArray("WRT_P"));
    QVERIFY(chip.isEmpty());
    QCOMPARE(chip.release(start + milliseconds(100), false), QByteArray());
}

QTEST_GUILESS_MAIN(TestAdapterLatency)
#include "tst_adapterlatency.moc"
