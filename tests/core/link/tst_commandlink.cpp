#include "link/commandlink.h"

#include "devicebench.h"
#include "logcapture.h"
#include "waitfor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSerialPort>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <poll.h>

namespace {

// Every rig gets a fresh device name: Qt keeps lock files per name, and a pty is never reused between tests.
QString nextTtyName()
{
    static int counter = 0;
    return QStringLiteral("ttyLNK%1").arg(++counter);
}

SimDevice::State deviceState(int protocol, const QByteArray &version)
{
    SimDevice::State state;
    state.protocol = protocol;
    state.version = version;
    return state;
}

// A bench adapter with the simulated device, and the tool's port on it.
struct Rig
{
    explicit Rig(int protocol = 1, const QByteArray &version = "1.05W")
        : bench(nextTtyName(), deviceState(protocol, version)), device(bench.device()), ttyName(bench.tty())
    {
        port.setPortName(ttyName);
    }
    ~Rig() { port.close(); }

    bool open(int lineSetting)
    {
        commandlink::applyLineSetting(port, lineSetting);
        port.setFlowControl(QSerialPort::NoFlowControl);
        return port.open(QIODevice::ReadWrite);
    }

    // Waits (without touching the port) until the device has framed `count` commands.
    bool waitForFrames(int count, int timeoutMs = 2000) const
    {
        return waitFor([this, count] { return device->frames().size() >= count; }, timeoutMs);
    }

    DeviceBench bench;
    SimDevice *device;
    QString ttyName;
    QSerialPort port;
};

// A time-out no run of these tests reaches: an exchange that comes back at all did not sit it out.
constexpr int unreachedMs = 24 * 3600 * 1000;

// Whether bytes wait in the driver on the tool's side of the pty, not yet taken into Qt's buffer.
bool bytesInDriver(QSerialPort &port)
{
    pollfd waiting{int(port.handle()), POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN);
}

struct Timed
{
    ExchangeResult result;
    qint64 elapsedMs = 0;
};

Timed timedSend(QSerialPort &port, const QByteArray &frame, int writeMs, int firstReplyMs,
                CompletionTest test, const ExchangeHooks &hooks = {})
{
    QElapsedTimer timer;
    timer.start();
    Timed timed;
    timed.result = commandlink::sendCommand(port, frame, writeMs, firstReplyMs, test, hooks);
    timed.elapsedMs = timer.elapsed();
    return timed;
}

} // namespace

class TestCommandLink : public QObject
{
    Q_OBJECT

private slots:
    void findToken_data();
    void findToken();
    void completionTests_data();
    void completionTests();
    void completeAtLastNeededByte_data();
    void completeAtLastNeededByte();

    void exchangeWithDevice_data();
    void exchangeWithDevice();
    void replyInPieces();
    void bytesLeftFromEarlierExchange_data();
    void bytesLeftFromEarlierExchange();
    void noReplyFailsWithoutPolling();
    void unterminatedValueLineFailsAfterAllPolls();
    void eventPassAfterWriteAddsNoWait_data();
    void eventPassAfterWriteAddsNoWait();
    void closedPortFailsAtOnce();
    void exchangeTrace_data();
    void exchangeTrace();
    void applyLineSettingOnOpenPort_data();
    void applyLineSettingOnOpenPort();
};

void TestCommandLink::findToken_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("expected");

    const QByteArray ack("ACK\r\n");
    const QByteArray version("ACK\r\n1.");
    QTest::newRow("at start") << QByteArray("ACK\r\n1.05\r\n") << ack << 0 << 0;
    QTest::newRow("noise before") << QByteArray("\x13garbage/?!VERSIONACK\r\n") << ack << 0 << 18;
    QTest::newRow("stray A before") << QByteArray("AACK\r\n1.05W\r\n") << version << 0 << 1;
    QTest::newRow("first half of a split token") << QByteArray("xxACK\r") << ack << 0 << -1;
    QTest::newRow("token cut before its last byte") << QByteArray("ACK\r\n1") << version << 0 << -1;
    QTest::newRow("start at the occurrence") << QByteArray("xxACK\r\n") << ack << 2 << 2;
    QTest::newRow("start after it finds the next") << QByteArray("ACK\r\nACK\r\n") << ack << 1 << 5;
    QTest::newRow("start after the last") << QByteArray("ACK\r\nx") << ack << 1 << -1;
    QTest::newRow("start at the end") << QByteArray("ACK\r\n") << QByteArray("\r\n") << 5 << -1;
    QTest::newRow("start past the end") << QByteArray("ACK\r\n") << QByteArray("\r\n") << 9 << -1;
    QTest::newRow("empty buffer") << QByteArray() << ack << 0 << -1;
    QTest::newRow("negative start searches all") << QByteArray("xACK\r\n") << ack << -3 << 1;
    QTest::newRow("negative start, no occurrence") << QByteArray("xyz") << ack << -1 << -1;
    QTest::newRow("case matters") << QByteArray("ack\r\nAck\r\n") << ack << 0 << -1;
    QTest::newRow("zero byte before") << QByteArray("\0\0ACK\r\n", 7) << ack << 0 << 2;
    QTest::newRow("bytes from 0x80 before")
        << QByteArray("\x80\xff\xc3\xa4VALUE_NOT_VALID") << QByteArray("VALUE_NOT_VALID") << 0 << 4;
    QTest::newRow("line end only after start")
        << QByteArray("\r\nACK\r\n5\r\n") << QByteArray("\r\n") << 7 << 8;
}

void TestCommandLink::findToken()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QByteArray, token);
    QFETCH(int, start);
    QFETCH(int, expected);
    QCOMPARE(commandlink::findToken(buffer, token, start), expected);
}

void TestCommandLink::completionTests_data()
{
    QTest::addColumn<int>("test");
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("outcome");

    const int identify = int(CompletionTest::Identify);
    const int value = int(CompletionTest::Value);
    const int write = int(CompletionTest::Write);
    const int none = int(WriteOutcome::None);
    const int accepted = int(WriteOutcome::Accepted);
    const int refused = int(WriteOutcome::Refused);

    // identify test: "ACK\r\n1." ... "\r\n"
    QTest::newRow("identify: version line")
        << identify << QByteArray("ACK\r\n1.05W\r\n") << true << QStringLiteral("1.05W") << none;
    QTest::newRow("identify: echo and noise before")
        << identify << QByteArrayLiteral("/?!VERSION\x00\xfe\r\nACK\r\n1.05WS\r\n") << true
        << QStringLiteral("1.05WS") << none;
    QTest::newRow("identify: stray A before")
        << identify << QByteArray("AACK\r\n1.04\r\n") << true << QStringLiteral("1.04") << none;
    QTest::newRow("identify: bytes after the line ignored")
        << identify << QByteArray("ACK\r\n1.05\r\nACK\r\n1.99\r\n") << true << QStringLiteral("1.05") << none;
    QTest::newRow("identify: only \"1.\"")
        << identify << QByteArray("ACK\r\n1.\r\n") << true << QStringLiteral("1.") << none;
    QTest::newRow("identify: line end missing")
        << identify << QByteArray("ACK\r\n1.05W") << false << QString() << none;
    QTest::newRow("identify: half a line end")
        << identify << QByteArray("ACK\r\n1.05W\r") << false << QString() << none;
    QTest::newRow("identify: version not beginning with 1.")
        << identify << QByteArray("ACK\r\n2.01\r\n") << false << QString() << none;
    QTest::newRow("identify: empty line")
        << identify << QByteArray("ACK\r\n\r\n") << false << QString() << none;
    QTest::newRow("identify: acceptance before the version")
        << identify << QByteArray("ACK\r\nACK\r\n1.05\r\n") << true << QStringLiteral("1.05") << none;
    QTest::newRow("identify: zero byte ends the line")
        << identify << QByteArray("ACK\r\n1.05\0W\r\n", 13) << true << QStringLiteral("1.05") << none;
    QTest::newRow("identify: UTF-8 letters")
        << identify << QByteArray("ACK\r\n1.05\xc3\xa4\r\n") << true << QStringLiteral("1.05\u00e4") << none;
    QTest::newRow("identify: invalid UTF-8")
        << identify << QByteArray("ACK\r\n1.\xff\r\n") << true << QStringLiteral("1.\ufffd") << none;
    QTest::newRow("identify: lower case")
        << identify << QByteArray("ack\r\n1.05\r\n") << false << QString() << none;
    QTest::newRow("identify: empty buffer") << identify << QByteArray() << false << QString() << none;

    // value test: "ACK\r\n" ... "\r\n"
    QTest::newRow("value: number") << value << QByteArray("ACK\r\n100\r\n") << true << QStringLiteral("100")
                                   << none;
    QTest::newRow("value: empty line") << value << QByteArray("ACK\r\n\r\n") << true << QString() << none;
    QTest::newRow("value: line end before the token does not count")
        << value << QByteArray("\r\nACK\r\n12.3400\r\n") << true << QStringLiteral("12.3400") << none;
    QTest::newRow("value: line end missing")
        << value << QByteArray("ACK\r\n100") << false << QString() << none;
    QTest::newRow("value: token split") << value << QByteArray("ACK\r") << false << QString() << none;
    QTest::newRow("value: first acceptance wins")
        << value << QByteArray("ACK\r\nACK\r\n1.05\r\n") << true << QStringLiteral("ACK") << none;
    QTest::newRow("value: zero byte ends the line")
        << value << QByteArray("ACK\r\n4\0002\r\n", 10) << true << QStringLiteral("4") << none;
    QTest::newRow("value: zero byte first")
        << value << QByteArray("ACK\r\n\0\r\n", 8) << true << QString() << none;
    QTest::newRow("value: bytes from 0x80") << value
                                            << QByteArray("\xff\xfe"
                                                          "ACK\r\n\xc2\xb0"
                                                          "C\r\n")
                                            << true << QStringLiteral("\u00b0C") << none;
    QTest::newRow("value: refusal is no value")
        << value << QByteArray("VALUE_NOT_VALID") << false << QString() << none;
    QTest::newRow("value: empty buffer") << value << QByteArray() << false << QString() << none;

    // write test: "VALUE_NOT_VALID" wins over "ACK\r\n"
    QTest::newRow("write: accepted") << write << QByteArray("ACK\r\n") << true << QString() << accepted;
    QTest::newRow("write: accepted after noise")
        << write << QByteArray("\x80xyzACK\r\n1") << true << QString() << accepted;
    QTest::newRow("write: refused") << write << QByteArray("VALUE_NOT_VALID") << true << QString() << refused;
    QTest::newRow("write: refusal after acceptance")
        << write << QByteArray("ACK\r\nVALUE_NOT_VALID") << true << QString() << refused;
    QTest::newRow("write: refusal before acceptance")
        << write << QByteArray("VALUE_NOT_VALIDACK\r\n") << true << QString() << refused;
    QTest::newRow("write: refusal cut short")
        << write << QByteArray("VALUE_NOT_VALI") << false << QString() << none;
    QTest::newRow("write: cut refusal, then acceptance")
        << write << QByteArray("VALUE_NOT_ACK\r\n") << true << QString() << accepted;
    QTest::newRow("write: acceptance without line end")
        << write << QByteArray("ACK\r") << false << QString() << none;
    QTest::newRow("write: empty buffer") << write << QByteArray() << false << QString() << none;
}

void TestCommandLink::completionTests()
{
    QFETCH(int, test);
    QFETCH(QByteArray, buffer);
    QFETCH(bool, complete);
    QFETCH(QString, line);
    QFETCH(int, outcome);

    const ExchangeResult result = commandlink::testReply(CompletionTest(test), buffer);
    QCOMPARE(result.complete, complete);
    QCOMPARE(result.line, line);
    QCOMPARE(int(result.outcome), outcome);
}

void TestCommandLink::completeAtLastNeededByte_data()
{
    QTest::addColumn<int>("test");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("needed"); // bytes the test needs before it is complete

    QTest::newRow("identify") << int(CompletionTest::Identify) << QByteArray("xAACK\r\n1.05WS\r\ntail") << 15;
    QTest::newRow("value") << int(CompletionTest::Value) << QByteArray("\r\nACK\r\n\r\n...") << 9;
    QTest::newRow("write accepted") << int(CompletionTest::Write) << QByteArray("zzACK\r\nmore") << 7;
    QTest::newRow("write refused") << int(CompletionTest::Write) << QByteArray("VALUE_NOT_VALID\r\n") << 15;
}

// Every prefix of a reply is what a poll may have gathered: incomplete up to the last needed byte, complete
// from there on, with the same result.
void TestCommandLink::completeAtLastNeededByte()
{
    QFETCH(int, test);
    QFETCH(QByteArray, reply);
    QFETCH(int, needed);

    const ExchangeResult full = commandlink::testReply(CompletionTest(test), reply);
    QVERIFY(full.complete);
    for (int length = 0; length <= reply.size(); ++length) {
        const ExchangeResult result = commandlink::testReply(CompletionTest(test), reply.left(length));
        QCOMPARE(result.complete, length >= needed);
        if (result.complete) {
            QCOMPARE(result.line, full.line);
            QCOMPARE(result.outcome, full.outcome);
        }
    }
}

void TestCommandLink::exchangeWithDevice_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("test");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("outcome");

    QTest::newRow("identify") << QByteArray("/?!VERSION") << int(CompletionTest::Identify)
                              << QStringLiteral("1.05W") << int(WriteOutcome::None);
    QTest::newRow("read") << QByteArray("/?!300IMP!") << int(CompletionTest::Value) << QStringLiteral("100")
                          << int(WriteOutcome::None);
    QTest::newRow("write accepted") << QByteArray("/?!SETDEVADDR!17") << int(CompletionTest::Write)
                                    << QString() << int(WriteOutcome::Accepted);
    QTest::newRow("write refused") << QByteArray("/?!SETDEVADDR!999") << int(CompletionTest::Write)
                                   << QString() << int(WriteOutcome::Refused);
}

// The frame reaches the device byte for byte, without terminator, and the reply is judged by the given test.
void TestCommandLink::exchangeWithDevice()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, test);
    QFETCH(QString, line);
    QFETCH(int, outcome);

    Rig rig;
    QVERIFY2(rig.open(1), qPrintable(rig.port.errorString()));
    const Timed timed = timedSend(rig.port, frame, 2000, 3000, CompletionTest(test));
    QVERIFY(timed.result.complete);
    QCOMPARE(timed.result.line, line);
    QCOMPARE(int(timed.result.outcome), outcome);
    QVERIFY(rig.waitForFrames(1));
    QCOMPARE(rig.device->frames(), QList<QByteArray>{frame});
}

// Pieces with gaps longer than a poll: the exchange keeps gathering and ends with the last needed byte.
void TestCommandLink::replyInPieces()
{
    Rig rig;
    rig.device->setResponder([](const QByteArray &) { return std::optional<QByteArray>(QByteArray()); });
    QVERIFY2(rig.open(1), qPrintable(rig.port.errorString()));

    const QList<QByteArray> pieces{"noise AC", "K\r", "\n1.0", "5WS\r", "\nrest"};
    constexpr int gapMs = 120;
    std::thread sender([&rig, &pieces] {
        if (!rig.waitForFrames(1))
            return;
        for (const QByteArray &piece : pieces) {
            rig.device->sendRaw(piece);
            QThread::msleep(gapMs);
        }
    });
    const Timed timed = timedSend(rig.port, "/?!VERSION", 1000, 1500, CompletionTest::Identify);
    sender.join();

    QVERIFY(timed.result.complete);
    QCOMPARE(timed.result.line, QStringLiteral("1.05WS"));
    // The needed bytes end with the fifth piece, four gaps after the first.
    QVERIFY2(timed.elapsedMs >= 4 * gapMs - 20, qPrintable(QString::number(timed.elapsedMs)));
}

void TestCommandLink::bytesLeftFromEarlierExchange_data()
{
    QTest::addColumn<QByteArray>("leftover");
    QTest::addColumn<bool>("inQtBuffer"); // already taken into Qt's buffer, else still in the driver's
    QTest::addColumn<bool>("discard");    // a new command discards first; a retry of the same one does not
    QTest::addColumn<QString>("line");

    QTest::newRow("retry: old complete reply wins")
        << QByteArray("ACK\r\n1.04\r\n") << false << false << QStringLiteral("1.04");
    QTest::newRow("retry: late tail of an old reply")
        << QByteArray("04\r\n") << false << false << QStringLiteral("1.05W");
    // The identify test takes the first "ACK\r\n1." and the first line end after it.
    QTest::newRow("retry: half an old reply")
        << QByteArray("ACK\r\n1.0") << false << false << QStringLiteral("1.0ACK");
    QTest::newRow("new command: old reply in the driver")
        << QByteArray("ACK\r\n1.04\r\n") << false << true << QStringLiteral("1.05W");
    QTest::newRow("new command: old reply in Qt's buffer")
        << QByteArray("ACK\r\n1.04\r\n") << true << true << QStringLiteral("1.05W");
    QTest::newRow("new command: half an old reply")
        << QByteArray("ACK\r\n1.0") << false << true << QStringLiteral("1.05W");
}

// sendCommand itself never flushes: bytes waiting in the port are part of the attempt's reply buffer, so a
// late answer to an earlier attempt completes a retry. discardInput before a new command drops them wherever
// they wait.
void TestCommandLink::bytesLeftFromEarlierExchange()
{
    QFETCH(QByteArray, leftover);
    QFETCH(bool, inQtBuffer);
    QFETCH(bool, discard);
    QFETCH(QString, line);

    Rig rig;
    QVERIFY2(rig.open(1), qPrintable(rig.port.errorString()));
    rig.device->sendRaw(leftover);
    if (inQtBuffer) {
        QVERIFY(rig.port.waitForReadyRead(10000));
        QTRY_COMPARE_WITH_TIMEOUT(rig.port.bytesAvailable(), qint64(leftover.size()), 10000);
    } else {
        // In the driver, on the tool's side of the pty (written there in one piece), not yet in Qt's buffer.
        QVERIFY(waitFor([&rig] { return bytesInDriver(rig.port); }, 10000));
        QCOMPARE(rig.port.bytesAvailable(), qint64(0));
    }

    if (discard) {
        commandlink::discardInput(rig.port);
        QCOMPARE(rig.port.bytesAvailable(), qint64(0));
        QVERIFY(!bytesInDriver(rig.port));
    }
    const qint64 repliedBefore = rig.device->lastReplyEndNs();
    // The waits are for nothing here: bytes are there or the device answers at once.
    const Timed timed = timedSend(rig.port, "/?!VERSION", unreachedMs, unreachedMs, CompletionTest::Identify);
    QVERIFY(timed.result.complete);
    QCOMPARE(timed.result.line, line);
    QVERIFY(rig.waitForFrames(1));
    if (discard)
        return;

    // What the attempt left unread (the device's reply after an old complete one) starts the next buffer.
    // The old reply completed the attempt before the device even framed the command: let it answer first.
    QVERIFY(waitFor([&] { return rig.device->lastReplyEndNs() > repliedBefore; }, 10000));
    const Timed next = timedSend(rig.port, "/?!VERSION", 1000, 1500, CompletionTest::Identify);
    QVERIFY(next.result.complete);
    QCOMPARE(next.result.line, QStringLiteral("1.05W"));
    QVERIFY(rig.waitForFrames(2));
}

// A silent device: the attempt fails when the first-reply wait is over, without any 50 ms poll.
void TestCommandLink::noReplyFailsWithoutPolling()
{
    Rig rig;
    rig.device->setSilent(true);
    QVERIFY2(rig.open(1), qPrintable(rig.port.errorString()));

    QStringList calls;
    ExchangeHooks hooks;
    hooks.afterWrite = [&calls] { calls << QStringLiteral("afterWrite"); };
    hooks.dataAvailable = [&calls] { calls << QStringLiteral("dataAvailable"); };
    hooks.received = [&calls] { calls << QStringLiteral("received"); };
    const Timed timed = timedSend(rig.port, "/?!VERSION", 1000, 1500, CompletionTest::Identify, hooks);

    QVERIFY(!timed.result.complete);
    QVERIFY(timed.result.line.isEmpty());
    QVERIFY2(timed.elapsedMs >= 1450, qPrintable(QString::number(timed.elapsedMs)));
    QCOMPARE(calls, QStringList{QStringLiteral("afterWrite")});
    QCOMPARE(rig.device->frames(), QList<QByteArray>{"/?!VERSION"});
}

// "ACK\r\n" and a value that never gets its "\r\n": 51 polls of 50 ms, then failure.
void TestCommandLink::unterminatedValueLineFailsAfterAllPolls()
{
    Rig rig;
    rig.device->setResponder([](const QByteArray &) { return std::optional<QByteArray>("ACK\r\n100"); });
    QVERIFY2(rig.open(1), qPrintable(rig.port.errorString()));

    QStringList calls;
    ExchangeHooks hooks;
    hooks.dataAvailable = [&calls] { calls << QStringLiteral("dataAvailable"); };
    hooks.received = [&calls] { calls << QStringLiteral("received"); };
    const Timed timed = timedSend(rig.port, "/?!300IMP!", 2000, 3000, CompletionTest::Value, hooks);

    QVERIFY(!timed.result.complete);
    QVERIFY2(timed.elapsedMs >= 2500, qPrintable(QString::number(timed.elapsedMs)));
    QCOMPARE(calls, QStringList{QStringLiteral("dataAvailable")});
}

void TestCommandLink::eventPassAfterWriteAddsNoWait_data()
{
    QTest::addColumn<int>("pauseMs"); // between two event passes; -1 = one pass only

    QTest::newRow("one event pass") << -1;
    QTest::newRow("reply taken in by the event pass") << 30;
}

// The readout lets events run right after the write. If that pass already sent the frame and took in the
// reply, Qt's waits would sit out their time-outs (seconds); the exchange must not.
void TestCommandLink::eventPassAfterWriteAddsNoWait()
{
    QFETCH(int, pauseMs);

    Rig rig;
    QVERIFY2(rig.open(1), qPrintable(rig.port.errorString()));
    qint64 availableAfterHook = -1;
    ExchangeHooks hooks;
    hooks.afterWrite = [&] {
        QCoreApplication::processEvents();
        if (pauseMs >= 0) {
            QThread::msleep(pauseMs);
            QCoreApplication::processEvents();
        }
        availableAfterHook = rig.port.bytesAvailable();
    };
    // Sat out, either wait would hold the test until its own time-out ends it.
    const Timed timed =
        timedSend(rig.port, "/?!300IMP!", unreachedMs, unreachedMs, CompletionTest::Value, hooks);

    QVERIFY(timed.result.complete);
    QCOMPARE(timed.result.line, QStringLiteral("100"));
    if (pauseMs >= 0)
        QVERIFY2(availableAfterHook > 0,
                 "the event pass did not take in the reply; the case is not exercised");
}

// A port that is not open: nothing is written, nothing waited for.
void TestCommandLink::closedPortFailsAtOnce()
{
    Rig rig;
    QVERIFY(!rig.port.isOpen());
    // Qt's waits on a closed port sit out their time-outs: a wait there would hold the test until the test's
    // own time-out ends it.
    const Timed never = timedSend(rig.port, "/?!VERSION", unreachedMs, unreachedMs, CompletionTest::Identify);
    QVERIFY(!never.result.complete);

    // Opened once and closed again, as after a disconnect in the middle of a readout.
    QVERIFY2(rig.open(1), qPrintable(rig.port.errorString()));
    rig.port.close();
    const Timed closed = timedSend(rig.port, "/?!300IMP!", unreachedMs, unreachedMs, CompletionTest::Value);
    QVERIFY(!closed.result.complete);

    QThread::msleep(300); // time for the device to frame anything that might have been sent
    QVERIFY(rig.device->frames().isEmpty());
}

void TestCommandLink::exchangeTrace_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QByteArray>("reply");  // empty: the device stays silent
    QTest::addColumn<QStringList>("trace"); // each line after "<port>: "

    const QString on = QStringLiteral("veltrana.link.debug=true");
    const QByteArray version("ACK\r\n1.05W\r\n");
    QTest::newRow("off by default") << QString() << version << QStringList();
    QTest::newRow("frame and reply") << on << version
                                     << QStringList{R"(sent "/?!VERSION")", R"(reply "ACK\r\n1.05W\r\n")"};
    // Noise before the reply, a zero byte, a tab, a quote, a backslash and a byte above ASCII.
    const QByteArray noisy = QByteArray("\x13"
                                        "ACK\r\n1.0") +
                             QByteArray(1, '\0') +
                             "\t\"\\\xe4"
                             "5W\r\n";
    QTest::newRow("control bytes escaped")
        << on << noisy
        << QStringList{R"(sent "/?!VERSION")", R"(reply "\x13ACK\r\n1.0\x00\t\"\\\xe45W\r\n")"};
    QTest::newRow("silence") << on << QByteArray()
                             << QStringList{R"(sent "/?!VERSION")", "no reply in 1500 ms"};
    QTest::newRow("no line end") << on << QByteArray("ACK\r\n1.05W")
                                 << QStringList{R"(sent "/?!VERSION")", R"(incomplete reply "ACK\r\n1.05W")"};
}

// The support trace of an exchange: nothing unless veltrana.link's debug output is switched on, then the
// frame, and the reply (control bytes escaped) or the time-out.
void TestCommandLink::exchangeTrace()
{
    QFETCH(QString, rules);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, trace);

    Rig rig;
    rig.device->setResponder([reply](const QByteArray &) { return std::optional<QByteArray>(reply); });
    QVERIFY2(rig.open(1), qPrintable(rig.port.errorString()));
    QLoggingCategory::setFilterRules(rules);
    auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogCapture log;

    const Timed timed = timedSend(rig.port, "/?!VERSION", 1000, 1500, CompletionTest::Identify);
    QCOMPARE(timed.result.complete, reply.endsWith("\r\n"));

    QStringList expected;
    for (const QString &line : qAsConst(trace))
        expected << rig.ttyName + QStringLiteral(": ") + line;
    QCOMPARE(log.texts("veltrana.link"), expected);
    // Debug output only: a level that is on by default would put the trace on every window's standard error.
    QCOMPARE(log.texts("veltrana.link", QtInfoMsg) + log.texts("veltrana.link", QtWarningMsg), QStringList());
}

void TestCommandLink::applyLineSettingOnOpenPort_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<char>("parity");

    QTest::newRow("0 to 1") << 0 << 1 << 9600 << 7 << 'E';
    QTest::newRow("1 to 2") << 1 << 2 << 9600 << 8 << 'N';
    QTest::newRow("2 to 0") << 2 << 0 << 300 << 7 << 'E';
    QTest::newRow("0 to 2") << 0 << 2 << 9600 << 8 << 'N';
}

// The port stays open, the line takes the new setting at once, and a device on that protocol answers.
void TestCommandLink::applyLineSettingOnOpenPort()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, baud);
    QFETCH(int, dataBits);
    QFETCH(char, parity);

    Rig rig(to);
    QVERIFY2(rig.open(from), qPrintable(rig.port.errorString()));
    commandlink::applyLineSetting(rig.port, to);
    QVERIFY(rig.port.isOpen());

    const SimDevice::LineSetting seen = rig.device->toolLineSetting();
    QCOMPARE(seen.baud, baud);
    QCOMPARE(seen.dataBits, dataBits);
    QCOMPARE(seen.parity, parity);
    const QList<SimDevice::LineSetting> history = rig.device->lineSettingHistory();
    QVERIFY(!history.isEmpty());
    QCOMPARE(history.last().baud, baud);
    QCOMPARE(history.last().dataBits, dataBits);
    QCOMPARE(history.last().parity, parity);
    QCOMPARE(rig.port.baudRate(QSerialPort::Input), baud);
    QCOMPARE(rig.port.baudRate(QSerialPort::Output), baud);
    QCOMPARE(rig.port.stopBits(), QSerialPort::OneStop);

    const Timed timed = timedSend(rig.port, "/?!VERSION", 1000, 1500, CompletionTest::Identify);
    QVERIFY(timed.result.complete);
    QCOMPARE(timed.result.line, QStringLiteral("1.05W"));
}

QTEST_GUILESS_MAIN(TestCommandLink)
#include "tst_commandlink.moc"
