// The judging of the bootloader's answers over reads of any size, without a port or a thread.
#include "firmware/lineanswer.h"
#include "firmware/tokenwatch.h"

#include <QtTest>

// QVariant has to know LineAnswer before a QList of it can travel through a data column and come
// back out of QFETCH.
Q_DECLARE_METATYPE(LineAnswer)

class TestBootAnswer : public QObject
{
    Q_OBJECT

private slots:
    void lineAnswerOverReads_data();
    void lineAnswerOverReads();
    void tokenWatch_data();
    void tokenWatch();
    void tokenWatchAnySplit();
};

void TestBootAnswer::lineAnswerOverReads_data()
{
    // The pieces one after another, and the verdict on what is collected after each.
    QTest::addColumn<QByteArrayList>("pieces");
    // One verdict is needed for each piece; the test compares the two lengths before it judges
    // anything.
    QTest::addColumn<QList<LineAnswer>>("verdicts");
    using A = LineAnswer;

    // Having collected nothing is no refusal: an empty answer can still become either
    // acknowledgement.
    QTest::newRow("nothing yet") << QByteArrayList{""} << QList<A>{A::Pending};
    QTest::newRow("0x06") << QByteArrayList{"\x06"} << QList<A>{A::Acknowledged};
    QTest::newRow("WRT_P whole") << QByteArrayList{"WRT_P"} << QList<A>{A::Acknowledged};
    QTest::newRow("0x06 among other bytes") << QByteArrayList{"OK\x06?"} << QList<A>{A::Acknowledged};
    // A complete token wins over what stands before it, even over 0x15, which is refused when it
    // comes alone.
    QTest::newRow("WRT_P after noise, one read") << QByteArrayList{"x\x15WRT_P"} << QList<A>{A::Acknowledged};
    QTest::newRow("WR + T_P") << QByteArrayList{"WR", "T_P"} << QList<A>{A::Pending, A::Acknowledged};
    QTest::newRow("W + R + T + _ + P")
        << QByteArrayList{"W", "R", "T", "_", "P"}
        << QList<A>{A::Pending, A::Pending, A::Pending, A::Pending, A::Acknowledged};
    QTest::newRow("WRT_ + P and more")
        << QByteArrayList{"WRT_", "P\x15"} << QList<A>{A::Pending, A::Acknowledged};
    // Only the end of the collected bytes decides whether to wait on: "xx" can't become an answer,
    // but the "WR" after it still can.
    QTest::newRow("noise then a beginning of WRT_P")
        << QByteArrayList{"xxWR", "T_P"} << QList<A>{A::Pending, A::Acknowledged};
    QTest::newRow("beginning of WRT_P, then 0x06")
        << QByteArrayList{"WRT", "\x06"} << QList<A>{A::Pending, A::Acknowledged};
    QTest::newRow("0x15") << QByteArrayList{"\x15"} << QList<A>{A::Refused};
    QTest::newRow("other byte") << QByteArrayList{"x"} << QList<A>{A::Refused};
    // The rest of the token came wrong: no later byte can mend it.
    QTest::newRow("WR then 0x15") << QByteArrayList{"WR", "\x15"} << QList<A>{A::Pending, A::Refused};
    QTest::newRow("WRT_ then X") << QByteArrayList{"WRT_", "X"} << QList<A>{A::Pending, A::Refused};
    // Three bytes match, but no ending of "WRTT" begins "WRT_P", so waiting on would be pointless.
    QTest::newRow("WRTT") << QByteArrayList{"WRTT"} << QList<A>{A::Refused};
    QTest::newRow("lower case wrt_p") << QByteArrayList{"wrt_p"} << QList<A>{A::Refused};
    QTest::newRow("P alone (end of the token without its start)")
        << QByteArrayList{"_P"} << QList<A>{A::Refused};
}

void TestBootAnswer::lineAnswerOverReads()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QList<LineAnswer>, verdicts);
    // A failed QCOMPARE leaves the function, so verdicts.at(i) below can't run past the end of its
    // list.
    QCOMPARE(pieces.size(), verdicts.size());
    QByteArray collected;
    for (int i = 0; i < pieces.size(); ++i) {
        collected += pieces.at(i);
        // The judge gets everything collected so far, not just the newest piece: for "WR" and
        // "T_P" it sees "WR", then "WRT_P".
        QCOMPARE(int(judgeLineAnswer(collected)), int(verdicts.at(i)));
    }
}

void TestBootAnswer::tokenWatch_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("foundAt"); // index of the chunk that completes the token, -1 never

    const QByteArray boot("TN_BOOT");
    QTest::newRow("whole") << boot << QByteArrayList{"TN_BOOT"} << 0;
    QTest::newRow("inside noise") << boot << QByteArrayList{"abc", "xxTN_BOOTyy"} << 1;
    QTest::newRow("TN_B + OOT") << boot << QByteArrayList{"TN_B", "OOT"} << 1;
    QTest::newRow("byte by byte") << boot << QByteArrayList{"T", "N", "_", "B", "O", "O", "T"} << 6;
    // While TN_BOOT is awaited, a 0x06 is noise like any other byte.
    QTest::newRow("noise, early 0x06, TN_ + BOOT")
        << boot << QByteArrayList{"garbage\x06", "TN_", "BOOT"} << 2;
    QTest::newRow("a false start before the real one") << boot << QByteArrayList{"TN_BO", "TN_BOOT"} << 1;
    // The second T breaks the first match but starts the real one, so a matcher that dropped it on
    // the mismatch would miss the token.
    QTest::newRow("false start whose end begins the token") << boot << QByteArrayList{"TTN_B", "OOT"} << 1;
    QTest::newRow("a byte between the pieces") << boot << QByteArrayList{"TN_", "xBOOT"} << -1;
    // An empty read must keep the partial match, yet it counts as a chunk, hence index 2.
    QTest::newRow("pieces with an empty read between") << boot << QByteArrayList{"TN_B", "", "OOT"} << 2;
    QTest::newRow("only its end") << boot << QByteArrayList{"BOOT"} << -1;
    QTest::newRow("go-ahead byte late") << QByteArray(1, '\x06') << QByteArrayList{"x", "\x15", "y\x06"} << 2;
    QTest::newRow("no go-ahead") << QByteArray(1, '\x06') << QByteArrayList{"x", "\x15"} << -1;
}

void TestBootAnswer::tokenWatch()
{
    QFETCH(QByteArray, token);
    QFETCH(QByteArrayList, chunks);
    QFETCH(int, foundAt);

    TokenWatch watch(token);
    for (int i = 0; i < chunks.size(); ++i) {
        // Once found, the token stays found for later chunks. The check for foundAt >= 0 is needed
        // because i >= -1 would hold for every chunk.
        QCOMPARE(watch.feed(chunks.at(i)), foundAt >= 0 && i >= foundAt);
        QCOMPARE(watch.found(), foundAt >= 0 && i >= foundAt);
    }
    // A new wait starts from nothing.
    watch.reset();
    QVERIFY(!watch.found());
    // The last byte alone completes only a one-byte token such as 0x06; for TN_BOOT a lone "T"
    // must not be enough.
    QCOMPARE(watch.feed(token.right(1)), token.size() == 1);
}

void TestBootAnswer::tokenWatchAnySplit()
{
    // Every way to cut a stream into three reads finds the token exactly with the read that completes it.
    const QByteArray stream("noise TN_BOOT more");
    // The token starts at 6 and is 7 bytes long, so end is 13, the count of bytes that must have
    // been read.
    const int end = stream.indexOf("TN_BOOT") + 7;
    for (int first = 0; first <= stream.size(); ++first) {
        // Starting at first, and running up to the full size, also covers empty reads in each of
        // the three places.
        for (int second = first; second <= stream.size(); ++second) {
            TokenWatch watch(QByteArrayLiteral("TN_BOOT"));
            const QByteArrayList reads{stream.left(first), stream.mid(first, second - first),
                                       stream.mid(second)};
            // Bytes delivered after each read. Cut at 8 and 11, the reads are "noise TN", "_BO"
            // and "OT more", the ends 8, 11 and 18, and only the last reaches 13.
            const QList<int> ends{first, second, int(stream.size())};
            for (int i = 0; i < 3; ++i)
                QVERIFY2(
                    watch.feed(reads.at(i)) == (ends.at(i) >= end),
                    qPrintable(QStringLiteral("cut at %1 and %2, read %3").arg(first).arg(second).arg(i)));
        }
    }
}

QTEST_APPLESS_MAIN(TestBootAnswer)
#include "tst_bootanswer.moc"
