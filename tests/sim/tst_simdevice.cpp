// The simulated Veltrana seen from the tool's side: a QSerialPort on the fake adapter's tty.
#include "devicebench.h"
#include "serialtalk.h"

#include <QSerialPort>

#include <QtTest>

#include <chrono>

// Both types travel through QTest data columns, which store their values as QVariant.
Q_DECLARE_METATYPE(SimDevice::LineSetting)
Q_DECLARE_METATYPE(SimDevice::Variant)

namespace {

// The bench and the QSerialPort must be given the same name, or they would not meet on one line.
const QString tty = QStringLiteral("ttyUSB31");
// Baud rate, data bits and parity. The digit in each name is the protocol whose device answers on
// that setting, as lineSettingJudgement_data() spells out.
const SimDevice::LineSetting setting0{300, 7, 'E'};
const SimDevice::LineSetting setting1{9600, 7, 'E'};
const SimDevice::LineSetting setting2{9600, 8, 'N'};

// Several expectations depend on these values: commandShapes_data() reads them back, and a refused
// write in writeValidation_data() must leave them as they are. Changing one here means changing
// those rows too.
SimDevice::State sampleState()
{
    SimDevice::State s;
    s.variant = SimDevice::Variant::W;
    s.version = "1.05W";
    s.protocol = 1;
    s.impulses = 200;
    s.meterReading = 12345.678;
    s.flow = 1.25;
    s.address = 17;
    s.channel = 3;
    s.txPower = 2;
    s.gain = 1;
    return s;
}

// Read for comparison with the device's endNs and lastReplyEndNs(). Such a comparison only makes
// sense on one and the same clock, and the steady one does not jump when the system time is set.
qint64 steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Each test starts its own DeviceBench on the same tty, checks isReady(), and then talks to it
// through a QSerialPort like the tool would. The port is declared after the bench and is therefore
// destroyed, and closed, before it. Where line::spyLoaded() is false only the baud rate can be
// judged, so some checks are skipped or loosened.
class TestSimDevice : public QObject
{
    Q_OBJECT

private slots:
    void commandShapes_data();
    void commandShapes();
    void writeValidation_data();
    void writeValidation();
    void variants_data();
    void variants();
    void lineSettingJudgement_data();
    void lineSettingJudgement();
    void protocolChangeAfterAck();
    void framingByIdleGap();
    void waitsForTheToolToOpen();
    void protocol2Telegrams();
    void wireTiming();
    void faultInjection();
    void unplug();
    void pulseSimulation();
};

// An empty reply means that the device must stay silent. The rows run on protocol 1 with the
// values from sampleState().
void TestSimDevice::commandShapes_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("identify") << QByteArray("/?!VERSION") << QByteArray("ACK\r\n1.05W\r\n");
    QTest::newRow("protocol") << QByteArray("/?!METERPROTOCOL!") << QByteArray("ACK\r\n1\r\n");
    QTest::newRow("impulses") << QByteArray("/?!300IMP!") << QByteArray("ACK\r\n200\r\n");
    // The reading is padded to four decimals, so 12345.678 comes back as 12345.6780, while the
    // flow below is sent as plain 1.25.
    QTest::newRow("meter reading") << QByteArray("/?!300CNT!") << QByteArray("ACK\r\n12345.6780\r\n");
    QTest::newRow("flow") << QByteArray("/?!170POW!") << QByteArray("ACK\r\n1.25\r\n");
    QTest::newRow("address") << QByteArray("/?!DEVADDR!") << QByteArray("ACK\r\n17\r\n");
    QTest::newRow("channel") << QByteArray("/?!WIFICHANNEL!") << QByteArray("ACK\r\n3\r\n");
    QTest::newRow("tx power") << QByteArray("/?!WIFITXPOWER!") << QByteArray("ACK\r\n2\r\n");
    QTest::newRow("gain") << QByteArray("/?!WIFIGAIN!") << QByteArray("ACK\r\n1\r\n");
    QTest::newRow("write") << QByteArray("/?!SET300IMP!500") << QByteArray("ACK\r\n");
    // The refusal has no line end after it, unlike ACK, so a reader waiting for a complete line
    // would not get one here.
    QTest::newRow("refused write") << QByteArray("/?!SET300IMP!150") << QByteArray("VALUE_NOT_VALID");
    QTest::newRow("flow is read-only") << QByteArray("/?!SET170POW!1.0") << QByteArray("VALUE_NOT_VALID");
    // From here on nothing comes back: a frame the device does not recognise is ignored, whereas a
    // known write word with a bad value is refused aloud.
    QTest::newRow("unknown word") << QByteArray("/?!FOO!") << QByteArray();
    QTest::newRow("prefix alone") << QByteArray("/?!") << QByteArray();
    QTest::newRow("empty word") << QByteArray("/?!!") << QByteArray();
    // VERSION is the exception among the reads: it is answered without the closing bang and
    // ignored with it. For 300IMP in the next row it is the other way round.
    QTest::newRow("identify with bang") << QByteArray("/?!VERSION!") << QByteArray();
    QTest::newRow("read without bang") << QByteArray("/?!300IMP") << QByteArray();
    QTest::newRow("lower case") << QByteArray("/?!version") << QByteArray();
    QTest::newRow("trailing line end") << QByteArray("/?!VERSION\r\n") << QByteArray();
    QTest::newRow("noise") << QByteArray("hello") << QByteArray();
}

void TestSimDevice::commandShapes()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    DeviceBench bench(tty, sampleState());
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY2(line::openPort(port, tty, setting1), qPrintable(port.errorString()));

    // Silence can only be shown by waiting it out, so rows without a reply get the shorter limit
    // to keep the run quick.
    QCOMPARE(line::exchange(port, frame, reply.isEmpty() ? 600 : 2000), reply);
    // The frame is recorded whether or not it was answered. The log entry below tells the two
    // apart by its answered flag.
    QCOMPARE(bench.device()->frames(), QList<QByteArray>{frame});
    const QList<SimDevice::Frame> log = bench.device()->frameLog();
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0].answered, !reply.isEmpty());
    QCOMPARE(log[0].protocol, 1);
    QVERIFY(log[0].endNs > 0 && log[0].endNs <= steadyNowNs());
}

// For an accepted value readBack is the new one in the device's own format; for a refused one it
// is still the value from sampleState(), which proves that the write changed nothing.
void TestSimDevice::writeValidation_data()
{
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("readBack"); // value of the read command afterwards

    QTest::newRow("protocol 0") << QByteArray("METERPROTOCOL") << QByteArray("0") << true << QByteArray("0");
    QTest::newRow("protocol 2") << QByteArray("METERPROTOCOL") << QByteArray("2") << true << QByteArray("2");
    QTest::newRow("protocol 3") << QByteArray("METERPROTOCOL") << QByteArray("3") << false << QByteArray("1");
    QTest::newRow("protocol -1") << QByteArray("METERPROTOCOL") << QByteArray("-1") << false
                                 << QByteArray("1");
    QTest::newRow("protocol empty") << QByteArray("METERPROTOCOL") << QByteArray() << false
                                    << QByteArray("1");
    // The accepted counts are not a plain range: 10 and 100 pass, yet 20 between them is refused.
    QTest::newRow("impulses 10") << QByteArray("300IMP") << QByteArray("10") << true << QByteArray("10");
    QTest::newRow("impulses 100") << QByteArray("300IMP") << QByteArray("100") << true << QByteArray("100");
    QTest::newRow("impulses 1000") << QByteArray("300IMP") << QByteArray("1000") << true
                                   << QByteArray("1000");
    QTest::newRow("impulses 20") << QByteArray("300IMP") << QByteArray("20") << false << QByteArray("200");
    QTest::newRow("impulses 1100") << QByteArray("300IMP") << QByteArray("1100") << false
                                   << QByteArray("200");
    QTest::newRow("impulses 0") << QByteArray("300IMP") << QByteArray("0") << false << QByteArray("200");
    QTest::newRow("impulses junk") << QByteArray("300IMP") << QByteArray("100x") << false
                                   << QByteArray("200");
    QTest::newRow("reading 0.0000") << QByteArray("300CNT") << QByteArray("0.0000") << true
                                    << QByteArray("0.0000");
    QTest::newRow("reading 12345.5000")
        << QByteArray("300CNT") << QByteArray("12345.5000") << true << QByteArray("12345.5000");
    // A reading may come without decimals, but it is always read back with four.
    QTest::newRow("reading integer") << QByteArray("300CNT") << QByteArray("42") << true
                                     << QByteArray("42.0000");
    // Seven digits before the point and four after it are also the width of the reading in the
    // protocol 2 telegram. One step more, 10000000.0000, no longer fits and is refused in the next
    // row.
    QTest::newRow("reading maximum") << QByteArray("300CNT") << QByteArray("9999999.9999") << true
                                     << QByteArray("9999999.9999");
    QTest::newRow("reading too big") << QByteArray("300CNT") << QByteArray("10000000.0000") << false
                                     << QByteArray("12345.6780");
    // A fifth decimal is refused and not rounded away.
    QTest::newRow("reading five decimals")
        << QByteArray("300CNT") << QByteArray("1.00001") << false << QByteArray("12345.6780");
    QTest::newRow("reading negative")
        << QByteArray("300CNT") << QByteArray("-1.0000") << false << QByteArray("12345.6780");
    QTest::newRow("reading comma") << QByteArray("300CNT") << QByteArray("1,5") << false
                                   << QByteArray("12345.6780");
    QTest::newRow("reading exponent")
        << QByteArray("300CNT") << QByteArray("1e3") << false << QByteArray("12345.6780");
    QTest::newRow("reading bare point")
        << QByteArray("300CNT") << QByteArray("5.") << false << QByteArray("12345.6780");
    QTest::newRow("address 1") << QByteArray("DEVADDR") << QByteArray("1") << true << QByteArray("1");
    QTest::newRow("address 255") << QByteArray("DEVADDR") << QByteArray("255") << true << QByteArray("255");
    QTest::newRow("address 0") << QByteArray("DEVADDR") << QByteArray("0") << false << QByteArray("17");
    QTest::newRow("address 256") << QByteArray("DEVADDR") << QByteArray("256") << false << QByteArray("17");
    // A leading blank is refused although the number after it is in range, so the text has to be
    // checked as well as its numeric value.
    QTest::newRow("address blank") << QByteArray("DEVADDR") << QByteArray(" 5") << false << QByteArray("17");
    QTest::newRow("channel 9") << QByteArray("WIFICHANNEL") << QByteArray("9") << true << QByteArray("9");
    QTest::newRow("channel 0") << QByteArray("WIFICHANNEL") << QByteArray("0") << false << QByteArray("3");
    QTest::newRow("channel 10") << QByteArray("WIFICHANNEL") << QByteArray("10") << false << QByteArray("3");
    QTest::newRow("tx power 0") << QByteArray("WIFITXPOWER") << QByteArray("0") << true << QByteArray("0");
    QTest::newRow("tx power 4") << QByteArray("WIFITXPOWER") << QByteArray("4") << false << QByteArray("2");
    QTest::newRow("tx power -1") << QByteArray("WIFITXPOWER") << QByteArray("-1") << false << QByteArray("2");
    QTest::newRow("gain 0") << QByteArray("WIFIGAIN") << QByteArray("0") << true << QByteArray("0");
    QTest::newRow("gain 2") << QByteArray("WIFIGAIN") << QByteArray("2") << false << QByteArray("1");
    // 1.0 equals an accepted gain as a number, but only whole-number notation counts here.
    QTest::newRow("gain 1.0") << QByteArray("WIFIGAIN") << QByteArray("1.0") << false << QByteArray("1");
}

// Writes one value, checks the verdict, then reads the same word back to see what the device
// really holds.
void TestSimDevice::writeValidation()
{
    QFETCH(QByteArray, word);
    QFETCH(QByteArray, value);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, readBack);
    DeviceBench bench(tty, sampleState());
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY(line::openPort(port, tty, setting1));

    // The word 300IMP with the value 10 becomes /?!SET300IMP!10. The value comes last with nothing
    // after it, so an empty value leaves the frame ending in the bang.
    QCOMPARE(line::exchange(port, "/?!SET" + word + "!" + value),
             accepted ? QByteArray("ACK\r\n") : QByteArray("VALUE_NOT_VALID"));
    // An accepted protocol moves the device; follow it to read the value back.
    if (word == "METERPROTOCOL" && accepted)
        QVERIFY(line::applySetting(port, SimDevice::lineSettingOf(value.toInt())) || !line::spyLoaded());
    if (word == "METERPROTOCOL" && accepted && !line::spyLoaded() && value == "2")
        QSKIP("without the spy 9600 7E1 and 9600 8N1 look the same");
    // For a refused protocol the port is still on setting1, and so is the device, so the read
    // works without switching.
    QCOMPARE(line::exchange(port, "/?!" + word + "!"), "ACK\r\n" + readBack + "\r\n");
}

// The radio values written on the basic variant are ones that a W device takes, so the refusal
// comes from the variant and not from the value. Writing a radio word is refused aloud there,
// while reading one gets no answer.
void TestSimDevice::variants_data()
{
    QTest::addColumn<SimDevice::Variant>("variant");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    const SimDevice::Variant basic = SimDevice::Variant::Basic;
    const SimDevice::Variant ws = SimDevice::Variant::WS;
    QTest::newRow("basic: impulses") << basic << QByteArray("/?!300IMP!") << QByteArray("ACK\r\n200\r\n");
    QTest::newRow("basic: set reading")
        << basic << QByteArray("/?!SET300CNT!1.5000") << QByteArray("ACK\r\n");
    QTest::newRow("basic: set address")
        << basic << QByteArray("/?!SETDEVADDR!5") << QByteArray("VALUE_NOT_VALID");
    QTest::newRow("basic: set channel")
        << basic << QByteArray("/?!SETWIFICHANNEL!3") << QByteArray("VALUE_NOT_VALID");
    QTest::newRow("basic: set power")
        << basic << QByteArray("/?!SETWIFITXPOWER!1") << QByteArray("VALUE_NOT_VALID");
    QTest::newRow("basic: set gain") << basic << QByteArray("/?!SETWIFIGAIN!0")
                                     << QByteArray("VALUE_NOT_VALID");
    // No radio fitted: the firmware does not know the radio words and stays silent.
    QTest::newRow("basic: read address") << basic << QByteArray("/?!DEVADDR!") << QByteArray();
    QTest::newRow("basic: read gain") << basic << QByteArray("/?!WIFIGAIN!") << QByteArray();
    QTest::newRow("WS: read channel") << ws << QByteArray("/?!WIFICHANNEL!") << QByteArray("ACK\r\n3\r\n");
    QTest::newRow("WS: set address") << ws << QByteArray("/?!SETDEVADDR!99") << QByteArray("ACK\r\n");
}

// Only the variant changes; the version text stays 1.05W. What the device accepts therefore has to
// follow state.variant and not the version line.
void TestSimDevice::variants()
{
    QFETCH(SimDevice::Variant, variant);
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    SimDevice::State state = sampleState();
    state.variant = variant;
    DeviceBench bench(tty, state);
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY(line::openPort(port, tty, setting1));
    QCOMPARE(line::exchange(port, frame, reply.isEmpty() ? 600 : 2000), reply);
}

// Each protocol is tried on its own setting and on others. Where the baud rate already differs the
// mismatch shows without the spy, as with 38400 8N1 for protocol 2. Where it is the same, as with
// 300 8N1 for protocol 0, the row needs the spy.
void TestSimDevice::lineSettingJudgement_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<SimDevice::LineSetting>("tool");
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("needsSpy"); // only data bits or parity differ

    QTest::newRow("0 on 300 7E1") << 0 << setting0 << true << false;
    QTest::newRow("0 on 9600 7E1") << 0 << setting1 << false << false;
    QTest::newRow("0 on 300 8N1") << 0 << SimDevice::LineSetting{300, 8, 'N'} << false << true;
    QTest::newRow("1 on 9600 7E1") << 1 << setting1 << true << false;
    QTest::newRow("1 on 300 7E1") << 1 << setting0 << false << false;
    QTest::newRow("1 on 9600 8N1") << 1 << setting2 << false << true;
    QTest::newRow("2 on 9600 8N1") << 2 << setting2 << true << false;
    QTest::newRow("2 on 9600 7E1") << 2 << setting1 << false << true;
    QTest::newRow("2 on 38400 8N1") << 2 << SimDevice::LineSetting{38400, 8, 'N'} << false << false;
}

void TestSimDevice::lineSettingJudgement()
{
    QFETCH(int, protocol);
    QFETCH(SimDevice::LineSetting, tool);
    QFETCH(bool, answers);
    QFETCH(bool, needsSpy);
    if (needsSpy && !line::spyLoaded())
        QSKIP("data bits and parity are known only through the line-setting spy");

    SimDevice::State state = sampleState();
    state.protocol = protocol;
    DeviceBench bench(tty, state);
    QVERIFY(bench.isReady());
    QSerialPort port;
    // Open on another setting first, then switch on the open port as the tool's identification does.
    QVERIFY(line::openPort(port, tty, SimDevice::LineSetting{38400, 8, 'O'}));
    // applySetting() is the left operand and so runs in either case. Its result only counts when
    // the spy is loaded.
    QVERIFY(line::applySetting(port, tool) || !line::spyLoaded());

    QCOMPARE(line::exchange(port, "/?!VERSION", answers ? 2000 : 800),
             answers ? QByteArray("ACK\r\n1.05W\r\n") : QByteArray());
    // The frame is recorded as it was sent even when the settings do not match, so a wrong setting
    // costs the answer but not the log entry.
    QCOMPARE(bench.device()->frames(), QList<QByteArray>{"/?!VERSION"});
    if (line::spyLoaded()) {
        QCOMPARE(bench.device()->toolLineSetting(), tool);
        // value(0) gives a default Frame if the log is empty, so the comparison fails cleanly
        // where log[0] would be out of range.
        QCOMPARE(bench.device()->frameLog().value(0).toolSetting, tool);
        const QList<SimDevice::LineSetting> history = bench.device()->lineSettingHistory();
        // Only the first and the last entry are fixed. Switching an open port can pass through
        // settings in between, so the length is a lower bound.
        QVERIFY(history.size() >= 2);
        QCOMPARE(history.first(), (SimDevice::LineSetting{38400, 8, 'O'}));
        QCOMPARE(history.last(), tool);
    } else {
        // Without the spy the baud rate is the one part of the setting that can be compared.
        QCOMPARE(bench.device()->toolLineSetting().baud, tool.baud);
    }
}

// The order matters: the port may leave 9600 7E1 only after the ACK has been read, because the ACK
// is still sent on that setting.
void TestSimDevice::protocolChangeAfterAck()
{
    DeviceBench bench(tty, sampleState());
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY(line::openPort(port, tty, setting1));

    // The acknowledgement still comes on the old line setting; from then on the device listens on 300 7E1.
    QCOMPARE(line::exchange(port, "/?!SETMETERPROTOCOL!0"), QByteArray("ACK\r\n"));
    QCOMPARE(bench.device()->state().protocol, 0);
    // The port is still on 9600 7E1 while the device has moved to 300 7E1, so this read has to go
    // unanswered.
    QCOMPARE(line::exchange(port, "/?!METERPROTOCOL!", 800), QByteArray());
    QVERIFY(line::applySetting(port, setting0) || !line::spyLoaded());
    QCOMPARE(line::exchange(port, "/?!METERPROTOCOL!"), QByteArray("ACK\r\n0\r\n"));

    // A refused change keeps the setting.
    QCOMPARE(line::exchange(port, "/?!SETMETERPROTOCOL!7"), QByteArray("VALUE_NOT_VALID"));
    QCOMPARE(line::exchange(port, "/?!METERPROTOCOL!"), QByteArray("ACK\r\n0\r\n"));
    // The five are the accepted change, the unanswered read, the read on the new setting, the
    // refused change and the last read. The unanswered one counts too.
    QCOMPARE(bench.device()->frames().size(), 5);
}

// A 7E1 character takes ten bits, so about 33 ms at 300 baud, and the gap of 117 ms is about three
// and a half characters. The low rate makes the gap long enough to test with sleeps on either side
// of it.
void TestSimDevice::framingByIdleGap()
{
    // At 300 baud a frame ends after about 117 ms of silence.
    SimDevice::State state = sampleState();
    state.protocol = 0;
    DeviceBench bench(tty, state);
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY(line::openPort(port, tty, setting0));

    port.write("/?!VER");
    // waitForBytesWritten() also returns false when nothing is left to write, so an empty buffer
    // counts as success.
    QVERIFY(port.waitForBytesWritten(1000) || port.bytesToWrite() == 0);
    // 20 ms is well below the gap of 117 ms, so both pieces must join into one /?!VERSION frame.
    QThread::msleep(20);
    QCOMPARE(line::exchange(port, "SION"), QByteArray("ACK\r\n1.05W\r\n"));
    QCOMPARE(bench.device()->frames(), QList<QByteArray>{"/?!VERSION"});

    // Empties the log so that the list below holds only the frames of this part.
    bench.device()->clearFrames();
    port.write("/?!VER");
    QVERIFY(port.waitForBytesWritten(1000) || port.bytesToWrite() == 0);
    // 400 ms is well above the gap, so the line goes quiet long enough to end the first frame.
    // Neither half is a command on its own, hence no answer.
    QThread::msleep(400);
    QCOMPARE(line::exchange(port, "SION", 800), QByteArray());
    QCOMPARE(bench.device()->frames(), (QList<QByteArray>{"/?!VER", "SION"}));

    // A write frame has no terminator: its value ends where the line goes quiet.
    bench.device()->clearFrames();
    // The pieces 1 and 000 must arrive as the one value 1000, which the state below confirms.
    port.write("/?!SET300IMP!1");
    QVERIFY(port.waitForBytesWritten(1000) || port.bytesToWrite() == 0);
    QThread::msleep(20);
    QCOMPARE(line::exchange(port, "000"), QByteArray("ACK\r\n"));
    QCOMPARE(bench.device()->state().impulses, 1000);
}

void TestSimDevice::waitsForTheToolToOpen()
{
    // The device runs long before the tool opens the port (EIO on the master meanwhile), and survives the
    // tool closing and opening it again.
    DeviceBench bench(tty, sampleState());
    QVERIFY(bench.isReady());
    QThread::msleep(300);
    // The second round uses a new QSerialPort on the same running device, which shows that closing
    // the port did not end it.
    for (int round = 0; round < 2; ++round) {
        QSerialPort port;
        QVERIFY(line::openPort(port, tty, setting1));
        QCOMPARE(line::exchange(port, "/?!VERSION"), QByteArray("ACK\r\n1.05W\r\n"));
        port.close();
        // Leaves the tty closed for a moment, so that the device really goes through the time
        // between two tools.
        QThread::msleep(100);
    }
    // One frame for each round: opening and closing the port must not show up as frames.
    QCOMPARE(bench.device()->frames().size(), 2);
}

// On protocol 2 the device sends telegrams unasked, so the test only listens at first and compares
// two in a row.
void TestSimDevice::protocol2Telegrams()
{
    SimDevice::State state = sampleState();
    state.protocol = 2;
    state.meterReading = 12.3456;
    state.flow = 0.5;
    DeviceBench bench(tty, state);
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY(line::openPort(port, tty, setting2));

    QElapsedTimer timer;
    timer.start();
    const QByteArray first = line::collect(port, 300, 6000);
    const qint64 firstAt = timer.elapsed();
    // The reading 12.3456 is padded with zeros to seven digits before the point, giving
    // 0000012.3456, and the flow 0.5 to four digits before and three after, giving 0000.500.
    QCOMPARE(first,
             QByteArray("/TNV5Veltrana\r\n\r\n3.0.0(0000012.3456*m3)\r\n1.7.0(0000.500*m3/h)\r\n!\r\n"));
    const QByteArray second = line::collect(port, 300, 6000);
    // Measured from the end of one collection to the end of the next, so the wait that closes each
    // collection cancels out and about one sending period remains. Only a lower bound is checked,
    // since a loaded machine can make it longer.
    const qint64 interval = timer.elapsed() - firstAt;
    QCOMPARE(second, first);
    QVERIFY2(interval >= 3500, qPrintable(QString::number(interval)));
    // frames() holds what the tool sent, so the device's own telegrams must not appear there.
    QVERIFY(bench.device()->frames().isEmpty());

    // The device still answers commands in between.
    QCOMPARE(line::exchange(port, "/?!METERPROTOCOL!"), QByteArray("ACK\r\n2\r\n"));

    // A tool on 9600 7E1 gets the telegram as a 7E1 UART makes it out: parity errors read as NUL.
    if (line::spyLoaded()) {
        QVERIFY(line::applySetting(port, setting1));
        // 8N1 and 7E1 both take ten bits, so the eighth data bit, 0 for ASCII, lands where the
        // parity bit is expected. A character with an odd number of ones then fails: '/' is 0x2F
        // with five ones and reads as NUL, while '3' is 0x33 with four and comes through. The
        // length therefore stays the same although the content differs.
        const QByteArray garbled = line::collect(port, 300, 6000);
        QCOMPARE(garbled.size(), first.size());
        QVERIFY(garbled != first);
        QVERIFY(garbled.contains('\0'));
    }
}

// Runs the same exchange twice on one device, first without and then with wire timing. 300 baud
// makes the difference large enough to measure reliably.
void TestSimDevice::wireTiming()
{
    SimDevice::State state = sampleState();
    state.protocol = 0;
    DeviceBench bench(tty, state);
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY(line::openPort(port, tty, setting0));

    const QByteArray version("ACK\r\n1.05W\r\n");
    // Without wire timing the reply is there at once, in one piece.
    port.write("/?!VERSION");
    port.waitForBytesWritten(1000);
    // Keeps every read as its own entry. A single byte array would hide whether the reply came in
    // one piece or several.
    QByteArrayList instantReads;
    // Stops at the expected length, or when nothing more arrives for 10 seconds, so a missing
    // reply fails the comparison and does not hang the test.
    while (instantReads.join().size() < version.size() && port.waitForReadyRead(10000))
        instantReads << port.readAll();
    QCOMPARE(instantReads, QByteArrayList{version});

    // Switched on while the device is running, with the port still open.
    bench.device()->setWireTiming(true);
    QElapsedTimer timer;
    timer.start();
    port.write("/?!VERSION");
    port.waitForBytesWritten(1000);
    QByteArray reply;
    while (reply.size() < version.size() && port.waitForReadyRead(10000))
        reply += port.readAll();
    // The timer was started before the command was written, so both directions count: 10 + 12
    // characters at 33.3 ms make about 733 ms, and the limit of 700 leaves a little room.
    const qint64 timed = timer.elapsed();
    QCOMPARE(reply, version);
    // Ten command characters in, twelve out, 33 ms each at 300 baud.
    QVERIFY2(timed >= 700, qPrintable(QString::number(timed)));
}

// All steps share one device and one port, so each must take back its fault before the next
// begins. The order also matters for the frame count and the kept time stamp checked further down.
void TestSimDevice::faultInjection()
{
    DeviceBench bench(tty, sampleState());
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY(line::openPort(port, tty, setting1));

    // The responder has three outcomes: bytes replace the reply, an empty array means no reply at
    // all, and std::nullopt leaves the frame to the device's normal handling, as WIFIGAIN shows
    // below.
    bench.device()->setResponder([](const QByteArray &frame) -> std::optional<QByteArray> {
        if (frame == "/?!VERSION")
            return QByteArray("xxACK\r\n0.99\r\n");
        if (frame == "/?!300IMP!")
            return QByteArray(); // swallowed
        return std::nullopt;
    });
    QCOMPARE(line::exchange(port, "/?!VERSION"), QByteArray("xxACK\r\n0.99\r\n"));
    QCOMPARE(line::exchange(port, "/?!300IMP!", 600), QByteArray());
    QCOMPARE(line::exchange(port, "/?!WIFIGAIN!"), QByteArray("ACK\r\n1\r\n"));

    // Taken before the exchange, so the end of this reply must lie between it and the moment of
    // the later check. A stamp left over from an earlier reply would fail.
    const qint64 before = steadyNowNs();
    QCOMPARE(line::exchange(port, "/?!DEVADDR!"), QByteArray("ACK\r\n17\r\n"));
    const qint64 replyEnd = bench.device()->lastReplyEndNs();
    QVERIFY(replyEnd > before);
    QVERIFY(replyEnd < steadyNowNs());

    // Without this the responder would go on answering /?!VERSION with the altered text, and the
    // normal reply expected below would not come.
    bench.device()->setResponder(nullptr);
    bench.device()->setSilent(true);
    QCOMPARE(line::exchange(port, "/?!VERSION", 600), QByteArray());
    // A silenced frame produces no reply, so the time of the last reply has to stay where DEVADDR
    // left it.
    QCOMPARE(bench.device()->lastReplyEndNs(), replyEnd);
    bench.device()->setSilent(false);
    QCOMPARE(line::exchange(port, "/?!VERSION"), QByteArray("ACK\r\n1.05W\r\n"));

    // The bytes go out without any command before them. The 11 counts CR, LF and the nine
    // characters of the text.
    bench.device()->sendRaw(QByteArray("\r\nlate tail", 11));
    QCOMPARE(line::collect(port), QByteArray("\r\nlate tail"));
    // Six commands were sent up to here, and the swallowed and the silenced one are included. The
    // raw bytes came from the device and are not a frame.
    QCOMPARE(bench.device()->frames().size(), 6);

    // A doubled answer: the copy comes well after the reply, as a separate arrival.
    SimDevice::Faults doubled;
    doubled.repeatAfterMs = 400;
    bench.device()->setFaults(doubled);
    QCOMPARE(line::exchange(port, "/?!300IMP!"), QByteArray("ACK\r\n200\r\n"));
    // The exchange above returned a single copy, so this waits for new data: the repeat after 400
    // ms falls well within the limit of 1000.
    QVERIFY(port.waitForReadyRead(1000));
    QCOMPARE(line::collect(port, 100), QByteArray("ACK\r\n200\r\n"));
}

void TestSimDevice::unplug()
{
    DeviceBench bench(tty, sampleState());
    QVERIFY(bench.isReady());
    QSerialPort port;
    QVERIFY(line::openPort(port, tty, setting1));
    QCOMPARE(line::exchange(port, "/?!VERSION"), QByteArray("ACK\r\n1.05W\r\n"));

    // Pulls the adapter while the port is still open, after one exchange has shown that the line
    // worked.
    QVERIFY(bench.unplug());
    // The results of this write and the two waits are not checked, because only the error the port
    // ends up with matters.
    port.write("/?!VERSION");
    port.waitForBytesWritten(500);
    port.waitForReadyRead(500);
    QCOMPARE(port.error(), QSerialPort::ReadError);
    // Still only the frame from before the unplugging: the second /?!VERSION must not reach the
    // device.
    QCOMPARE(bench.device()->frames().size(), 1);
    // The state remains readable once the line is gone.
    QCOMPARE(bench.device()->state().version, QByteArray("1.05W"));
    bench.device()->unplug(); // twice is harmless
    // Stopping by hand after the unplugging must also work, with the bench still to be destroyed
    // afterwards.
    bench.device()->stop();
}

void TestSimDevice::pulseSimulation()
{
    SimDevice::State state = sampleState();
    // Starting from no flow and a round reading makes movement easy to see: a flow above 0 can
    // then come only from the simulation.
    state.flow = 0.0;
    state.meterReading = 100.0;
    state.impulses = 1000;
    DeviceBench bench(tty, state);
    QVERIFY(bench.isReady());
    QThread::msleep(500);
    QCOMPARE(bench.device()->state().flow, 0.0); // nothing moves unless asked

    bench.device()->setPulseSimulation(true);
    double lastReading = 100.0;
    bool flowMoved = false;
    // Takes 20 samples 100 ms apart, about two seconds in all, which is the time the flow has to
    // start moving.
    for (int i = 0; i < 20; ++i) {
        QThread::msleep(100);
        // One copy for each round, so the reading and the flow checked below belong to the same
        // snapshot.
        const SimDevice::State now = bench.device()->state();
        // The reading may stand still between two samples but must not go backwards, hence >= and
        // not >.
        QVERIFY(now.meterReading >= lastReading);
        lastReading = now.meterReading;
        // Remembers one sample above zero; the flow may be 0 in others without failing the test.
        flowMoved = flowMoved || now.flow > 0.0;
        QVERIFY(now.flow >= 0.0 && now.flow <= 4.0);
    }
    QVERIFY(flowMoved);
    // Switched off again before the bench is destroyed at the end of the test.
    bench.device()->setPulseSimulation(false);
}

QTEST_GUILESS_MAIN(TestSimDevice)
#include "tst_simdevice.moc"
