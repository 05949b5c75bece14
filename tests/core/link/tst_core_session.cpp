// The device core as a command-line front end uses it: a session per port, plain results, no widgets, each
// session in a thread of its own if need be.
#include "devicebench.h"
#include "fwtestsupport.h"
#include "link/devicesession.h"
#include "link/serialinfo.h"
#include "logcapture.h"
#include "settings/readtable.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

// Runs DeviceSession against simulated devices and compares what the caller gets back with what
// the device saw. A typical test builds a DeviceBench from a device state, connects a session to
// its tty, clears the frames that identification left behind, then reads or writes and checks both
// the result and the recorded frames. Version-line parsing is tested without a device, and the
// last test checks which log category the lines of discovery, readout and firmware update land in.
// The two metatypes declared here let these enums travel through QtTest's data columns.
Q_DECLARE_METATYPE(DeviceVariant)
Q_DECLARE_METATYPE(WriteStatus)

namespace {

// Every bench gets a fresh device name: Qt keeps lock files per name.
QString nextTtyName()
{
    // A plain static, not atomic, so names have to be drawn on one thread: the two-thread test
    // takes both of its names before it starts a thread. The first call returns ttyCORE1.
    static int counter = 0;
    return QStringLiteral("ttyCORE%1").arg(++counter);
}

// Tests vary only variant, version and protocol; the rest is fixed so that results can be
// predicted. The address 42 differs from the 17, 9, 11 and 22 that tests write later, so finding
// one of those in the device shows that the write arrived.
SimDevice::State deviceState(SimDevice::Variant variant, const QByteArray &version, int protocol)
{
    SimDevice::State state;
    state.variant = variant;
    state.version = version;
    state.protocol = protocol;
    state.impulses = 500;
    state.meterReading = 4711.1234;
    state.flow = 12.5;
    state.address = 42;
    state.channel = 7;
    state.txPower = 2;
    state.gain = 1;
    return state;
}

// The value lines the simulated firmware sends for a state, by row name.
QMap<QString, QString> valueLines(const SimDevice::State &state)
{
    // Readout texts are compared as strings, so the decimals count: a flow of 12.5 has to arrive
    // as "12.50" and the meter reading as "4711.1234".
    return {{"protocol", QString::number(state.protocol)},
            {"impulses", QString::number(state.impulses)},
            {"meter_reading", QString::number(state.meterReading, 'f', 4)},
            {"flow", QString::number(state.flow, 'f', 2)},
            {"address", QString::number(state.address)},
            {"channel", QString::number(state.channel)},
            {"tx_power", QString::number(state.txPower)},
            {"rx_gain", QString::number(state.gain)}};
}

} // namespace

// QtTest runs these slots in declaration order. A slot ending in _data fills the rows for its
// namesake, which then runs once per row. Each test that needs a device builds its own bench, so a
// failed test leaves no device state to the next.
class TestCoreSession : public QObject
{
    Q_OBJECT

private slots:
    void versionLines_data();
    void versionLines();
    void connectFindsVariantAndLineSetting_data();
    void connectFindsVariantAndLineSetting();
    void portThatDoesNotOpen();
    void readoutPerVariant_data();
    void readoutPerVariant();
    void readoutStopsAtARowWithoutReply();
    void writeOutcomes_data();
    void writeOutcomes();
    void acceptedProtocolMovesTheLineSetting();
    void sessionsInThreadsOfTheirOwn();
    void diagnosticsInTheirCategories();
};

// Each row gives a raw version line, the variant expected from its letters, the version text left
// for display and the variant's name.
void TestCoreSession::versionLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<DeviceVariant>("variant");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("name");

    QTest::newRow("WS") << "1.05WS" << DeviceVariant::WS << "1.05"
                        << "WS";
    QTest::newRow("W") << "1.05W" << DeviceVariant::W << "1.05"
                       << "W";
    QTest::newRow("basic") << "1.04" << DeviceVariant::Basic << "1.04"
                           << "basic";
    // Both W go, not just the last: "1.W05W" is shown as "1.05".
    QTest::newRow("W elsewhere, every W removed") << "1.W05W" << DeviceVariant::W << "1.05"
                                                  << "W";
    // The "WS" decides the variant although a lone W comes earlier in the line, and neither that W
    // nor the "WS" stays in the shown version.
    QTest::newRow("WS wins over a W") << "1.0W5WS" << DeviceVariant::WS << "1.05"
                                      << "WS";
    // Lower-case letters mark no variant, so the line counts as basic and is shown unchanged.
    QTest::newRow("case matters") << "1.05ws" << DeviceVariant::Basic << "1.05ws"
                                  << "basic";
}

void TestCoreSession::versionLines()
{
    QFETCH(QString, line);
    QFETCH(DeviceVariant, variant);
    QFETCH(QString, shown);
    QFETCH(QString, name);

    // The parser has to keep the raw line beside what it derives from it, because the shown
    // version alone no longer tells the variants apart.
    const VersionInfo info = parseVersionLine(line);
    QCOMPARE(info.versionLine, line);
    QCOMPARE(info.variant, variant);
    QCOMPARE(info.shownVersion, shown);
    QCOMPARE(variantName(info.variant), name);
}

void TestCoreSession::connectFindsVariantAndLineSetting_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QByteArray>("version");
    // The simulator's variant travels as an int because only the session's own enums are declared
    // as metatypes above; the test casts it back.
    QTest::addColumn<int>("simVariant");
    QTest::addColumn<DeviceVariant>("variant");

    QTest::newRow("W on line setting 0")
        << 0 << QByteArray("1.05W") << int(SimDevice::Variant::W) << DeviceVariant::W;
    QTest::newRow("basic on line setting 1")
        << 1 << QByteArray("1.04") << int(SimDevice::Variant::Basic) << DeviceVariant::Basic;
    QTest::newRow("WS on line setting 2")
        << 2 << QByteArray("1.07WS") << int(SimDevice::Variant::WS) << DeviceVariant::WS;
}

// The device listens on the line setting of its protocol, and the session has to find it by
// probing from 0 upwards. A device on setting 2 therefore sees three frames: two probes that fail
// and the one it answers.
void TestCoreSession::connectFindsVariantAndLineSetting()
{
    QFETCH(int, protocol);
    QFETCH(QByteArray, version);
    QFETCH(int, simVariant);
    QFETCH(DeviceVariant, variant);

    DeviceBench bench(nextTtyName(), deviceState(SimDevice::Variant(simVariant), version, protocol));
    QVERIFY(bench.isReady());
    DeviceSession session;
    const ConnectResult result = session.connectDevice(bench.tty());

    QCOMPARE(result.status, ConnectResult::Connected);
    QCOMPARE(result.version.versionLine, QString::fromLatin1(version));
    QCOMPARE(result.version.variant, variant);
    QCOMPARE(result.lineSetting, protocol);
    QCOMPARE(session.lineSetting(), protocol);
    QCOMPARE(session.variant(), variant);
    QVERIFY(session.isOpen());
    // One probe per line setting up to the one that answered.
    QCOMPARE(bench.device()->frames().size(), protocol + 1);

    // Closing also forgets the line setting: -1 stands for no connection, so a stale 0 to 2 cannot
    // be taken for a live one.
    session.close();
    QVERIFY(!session.isOpen());
    QCOMPARE(session.lineSetting(), -1);
}

// Covers a port that exists but is taken and a port that does not exist. Both have to end as
// OpenFailed with a text to show, and the same session object has to survive the first failure to
// try again.
void TestCoreSession::portThatDoesNotOpen()
{
    DeviceBench bench(nextTtyName(), deviceState(SimDevice::Variant::W, "1.05W", 1));
    QVERIFY(bench.isReady());
    // QSerialPort opens a port exclusively, so while this holder lives the session cannot open the
    // same tty. It stays open to the end of the test, which also means that no probe may reach the
    // device.
    QSerialPort holder(bench.tty());
    QVERIFY(holder.open(QIODevice::ReadWrite));

    DeviceSession session;
    const ConnectResult busy = session.connectDevice(bench.tty());
    QCOMPARE(busy.status, ConnectResult::OpenFailed);
    QVERIFY(!busy.errorText.isEmpty());
    QVERIFY(!session.isOpen());

    const ConnectResult missing = session.connectDevice(QStringLiteral("ttyCOREMISSING"));
    QCOMPARE(missing.status, ConnectResult::OpenFailed);
    QVERIFY(!missing.errorText.isEmpty());
    QVERIFY(bench.device()->frames().isEmpty());
}

// The lists give the rows in the order in which they are read, since the test compares names and
// frames in sequence.
void TestCoreSession::readoutPerVariant_data()
{
    QTest::addColumn<int>("simVariant");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("W: every row") << int(SimDevice::Variant::W) << QByteArray("1.05W")
                                  << QStringList{"protocol", "impulses", "meter_reading", "flow",
                                                 "address",  "channel",  "tx_power",      "rx_gain"};
    QTest::newRow("WS: no impulses") << int(SimDevice::Variant::WS) << QByteArray("1.05WS")
                                     << QStringList{"protocol", "meter_reading", "flow",   "address",
                                                    "channel",  "tx_power",      "rx_gain"};
    QTest::newRow("basic: no radio") << int(SimDevice::Variant::Basic) << QByteArray("1.05")
                                     << QStringList{"protocol", "impulses", "meter_reading", "flow"};
}

void TestCoreSession::readoutPerVariant()
{
    QFETCH(int, simVariant);
    QFETCH(QByteArray, version);
    QFETCH(QStringList, names);

    const SimDevice::State state = deviceState(SimDevice::Variant(simVariant), version, 1);
    DeviceBench bench(nextTtyName(), state);
    QVERIFY(bench.isReady());
    DeviceSession session;
    QCOMPARE(session.connectDevice(bench.tty()).status, ConnectResult::Connected);
    // Identification on protocol 1 has already left two probes in the record; without clearing
    // them the exact frame comparison below would fail.
    bench.device()->clearFrames();

    QStringList hooked;
    ReadoutHooks hooks;
    // The hook fills a local list by reference, which is sound because readSettings reports its
    // rows before it returns. The list has to match the final values in content and order.
    hooks.rowRead = [&hooked](const ReadValue &read) { hooked << read.name; };
    const ReadoutResult readout = session.readSettings(hooks);

    QVERIFY(readout.complete);
    QCOMPARE(readout.failedRow, -1);
    QStringList read;
    QList<QByteArray> frames;
    const QMap<QString, QString> expected = valueLines(state);
    // Rebuilds the expected traffic from the values returned. A value's row indexes the whole
    // readRows table, not its place among the values, so rows skipped for a variant do not shift
    // the frames. A name unknown to valueLines would yield an empty expected text.
    for (const ReadValue &value : readout.values) {
        read << value.name;
        frames << QByteArray(readRows[value.row].frame);
        QCOMPARE(value.text, expected.value(value.name));
        QCOMPARE(readout.value(value.name), value.text);
    }
    QCOMPARE(read, names);
    QCOMPARE(hooked, names);
    // Rows the variant does not have are never asked for.
    QCOMPARE(bench.device()->frames(), frames);
    // Goes over the whole table, so has() must also be false for the rows this variant lacks, such
    // as impulses on WS.
    for (int i = 0; i < readRowCount; ++i)
        QCOMPARE(readout.has(QString::fromLatin1(readRows[i].name)), names.contains(readRows[i].name));
}

// A row that stays unanswered ends the readout: the values read before it are kept, failedRow
// names the culprit and no later row is requested.
void TestCoreSession::readoutStopsAtARowWithoutReply()
{
    DeviceBench bench(nextTtyName(), deviceState(SimDevice::Variant::W, "1.05W", 1));
    QVERIFY(bench.isReady());
    DeviceSession session;
    QCOMPARE(session.connectDevice(bench.tty()).status, ConnectResult::Connected);
    bench.device()->clearFrames();
    // Returning nullopt leaves the answer to the simulator, so only the impulses request is
    // spoiled. Its reply lacks the closing line end and thus never counts as complete.
    bench.device()->setResponder([](const QByteArray &frame) -> std::optional<QByteArray> {
        if (frame == "/?!300IMP!")
            return QByteArray("ACK\r\n500"); // never complete
        return std::nullopt;
    });

    const ReadoutResult readout = session.readSettings();

    QVERIFY(!readout.complete);
    QCOMPARE(readout.failedRow, int(impulsesRow));
    QCOMPARE(readout.values.size(), 1);
    QCOMPARE(readout.value("protocol"), QStringLiteral("1"));
    // One frame for the protocol row, then three attempts at the impulses row, and nothing for the
    // meter reading.
    QCOMPARE(bench.device()->frames(),
             (QList<QByteArray>{"/?!METERPROTOCOL!", "/?!300IMP!", "/?!300IMP!", "/?!300IMP!"}));
}

void TestCoreSession::writeOutcomes_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<WriteStatus>("status");
    QTest::addColumn<QList<QByteArray>>("frames");

    QTest::newRow("accepted") << "SETDEVADDR"
                              << "17" << false << WriteStatus::Accepted
                              << QList<QByteArray>{"/?!SETDEVADDR!17"};
    // A refusal is an answer, so the frame goes out once; only missing replies are worth another
    // attempt.
    QTest::newRow("refused, not retried")
        << "SETWIFICHANNEL"
        << "0" << false << WriteStatus::Refused << QList<QByteArray>{"/?!SETWIFICHANNEL!0"};
    // The key is not the command itself: 300CNT goes out as SET300CNT, and every attempt repeats
    // the same frame with the value unchanged.
    QTest::newRow("no reply after three attempts")
        << "300CNT"
        << "12.5000" << true << WriteStatus::NoReply
        << QList<QByteArray>{"/?!SET300CNT!12.5000", "/?!SET300CNT!12.5000", "/?!SET300CNT!12.5000"};
    // A key no write command has is a caller's mistake, not a silent device.
    QTest::newRow("unknown key: nothing sent")
        << "170POW"
        << "1.0" << false << WriteStatus::UnknownKey << QList<QByteArray>{};
}

void TestCoreSession::writeOutcomes()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, silent);
    QFETCH(WriteStatus, status);
    QFETCH(QList<QByteArray>, frames);

    DeviceBench bench(nextTtyName(), deviceState(SimDevice::Variant::W, "1.05W", 1));
    QVERIFY(bench.isReady());
    DeviceSession session;
    QCOMPARE(session.connectDevice(bench.tty()).status, ConnectResult::Connected);
    bench.device()->clearFrames();
    // Silence starts only after connecting, because a device that is silent from the start could
    // not be identified.
    bench.device()->setSilent(silent);

    QCOMPARE(session.writeSetting(key, value), status);
    // Waits up to two seconds for the device's record to reach the expected length before
    // comparing contents, rather than relying on it being up to date the moment the write returns.
    QTRY_COMPARE_WITH_TIMEOUT(bench.device()->frames().size(), frames.size(), 2000);
    QCOMPARE(bench.device()->frames(), frames);
    // No outcome here may move the line setting, not even three attempts without a reply.
    QCOMPARE(session.lineSetting(), 1);
    // The one accepted row writes the address, so its value can be compared with the device's. An
    // accepted row for another key would need a check of its own.
    if (status == WriteStatus::Accepted)
        QCOMPARE(bench.device()->state().address, value.toInt());
}

void TestCoreSession::acceptedProtocolMovesTheLineSetting()
{
    DeviceBench bench(nextTtyName(), deviceState(SimDevice::Variant::W, "1.05W", 1));
    QVERIFY(bench.isReady());
    DeviceSession session;
    QCOMPARE(session.connectDevice(bench.tty()).status, ConnectResult::Connected);

    QCOMPARE(session.writeSetting("METERPROTOCOL", "2"), WriteStatus::Accepted);
    QCOMPARE(session.lineSetting(), 2);
    // Looks at the tty from the device's side: the session's own number could read 2 while the
    // port was still on the old setting.
    QCOMPARE(bench.device()->toolLineSetting(), SimDevice::lineSettingOf(2));
    // The next command goes out on the new line setting, where the device now listens.
    QCOMPARE(session.writeSetting("SETDEVADDR", "9"), WriteStatus::Accepted);
    QCOMPARE(bench.device()->state().address, 9);

    // A refused protocol must leave both ends on setting 2. If the session moved anyway, it would
    // lose the device.
    QCOMPARE(session.writeSetting("METERPROTOCOL", "7"), WriteStatus::Refused);
    QCOMPARE(session.lineSetting(), 2);
    QCOMPARE(bench.device()->toolLineSetting(), SimDevice::lineSettingOf(2));
}

// Two devices served at once, each session made and used in its own thread.
void TestCoreSession::sessionsInThreadsOfTheirOwn()
{
    DeviceBench bench(nextTtyName(), deviceState(SimDevice::Variant::W, "1.05W", 0));
    QVERIFY(bench.isReady());
    const QString second = nextTtyName();
    QVERIFY(bench.plug(second, deviceState(SimDevice::Variant::WS, "1.06WS", 2)));

    struct Outcome
    {
        ConnectResult connected;
        // Starts as a failure, so a write that never happened cannot pass for an accepted one.
        WriteStatus written = WriteStatus::NoReply;
    };
    // The session is created, used and closed inside the thread, as its serial port belongs to the
    // thread that made it. Results leave through the pointer and are checked on the main thread,
    // where a failing QCOMPARE can end the test.
    auto serve = [](const QString &tty, int address, Outcome *outcome) {
        DeviceSession session;
        outcome->connected = session.connectDevice(tty);
        outcome->written = session.writeSetting("SETDEVADDR", QString::number(address));
        session.close();
    };
    Outcome one, two;
    // The outcomes have to outlive both threads, and nothing may return between here and the
    // joins: destroying a std::thread that is still joinable terminates the program.
    std::thread a(serve, bench.tty(), 11, &one);
    std::thread b(serve, second, 22, &two);
    a.join();
    b.join();

    // Different variants, line settings and addresses (11 and 22) make a mix-up between the two
    // sessions visible.
    QCOMPARE(one.connected.status, ConnectResult::Connected);
    QCOMPARE(one.connected.version.variant, DeviceVariant::W);
    QCOMPARE(one.connected.lineSetting, 0);
    QCOMPARE(one.written, WriteStatus::Accepted);
    QCOMPARE(bench.device()->state().address, 11);
    QCOMPARE(two.connected.status, ConnectResult::Connected);
    QCOMPARE(two.connected.version.variant, DeviceVariant::WS);
    QCOMPARE(two.connected.lineSetting, 2);
    QCOMPARE(two.written, WriteStatus::Accepted);
    QCOMPARE(bench.device(second)->state().address, 22);
}

// What the core tells on its own, without a front end: each designed line in its subject's category (the
// window shows them as before, a front end mutes them by name), none in Qt's default category, and no
// exchange trace unless it is asked for.
void TestCoreSession::diagnosticsInTheirCategories()
{
    fwtest::registerReportTypes();
    DeviceBench bench;
    LogCapture log;

    // Discovery: an FTDI port that the D2XX layer does not count, then a Veltrana's adapter.
    Testbed::Adapter stranger = DeviceBench::adapterNamed(nextTtyName());
    stranger.vendorId = QStringLiteral("1234");
    // Uses a new serialinfo for each search. The stranger is unplugged before the second one, so
    // each search sees exactly one port.
    const auto portsFound = [] {
        serialinfo discovery;
        QList<PortEntry> ports;
        discovery.getComPorts(ports);
        return ports.size();
    };
    QVERIFY(bench.plugSilent(stranger));
    QCOMPARE(portsFound(), 1);
    QVERIFY(bench.unplug(stranger.ttyName));
    const QString tty = nextTtyName();
    QVERIFY(bench.plug(tty, deviceState(SimDevice::Variant::Basic, "1.05", 0)));
    QCOMPARE(portsFound(), 1);
    QCOMPARE(log.texts("veltrana.discovery"),
             (QStringList{"No FTDI Device", DeviceBench::adapterNamed(tty).serial, "TALVENOR_GAS"}));

    // Readout: an attempt whose reply comes but never completes says "DATA AVAILABLE!" alone.
    DeviceSession session;
    QCOMPARE(session.connectDevice(tty).status, ConnectResult::Connected);
    // The responder is copied into the device and may be called outside this thread, hence a
    // counter that is both shared and atomic.
    auto impulseAttempts = std::make_shared<std::atomic_int>(0);
    bench.device(tty)->setResponder([impulseAttempts](const QByteArray &frame) -> std::optional<QByteArray> {
        // The count rises only for impulses requests. The first attempt gets the incomplete reply;
        // the second falls through to the simulator, so the readout still completes.
        if (frame == "/?!300IMP!" && (*impulseAttempts)++ == 0)
            return QByteArray("ACK\r\n500");
        return std::nullopt;
    });
    QVERIFY(session.readSettings().complete);
    session.close();
    const QString available = QStringLiteral("DATA AVAILABLE!");
    const QString received = QStringLiteral("RECEIVED!");
    // Connecting adds nothing to this category: the list starts with the protocol row.
    QCOMPARE(log.texts("veltrana.session"), (QStringList{available, received,            // protocol
                                                         available, available, received, // impulses
                                                         available, received,            // meter reading
                                                         available, received}));         // flow

    // Firmware: every line the worker sends, from its own thread.
    const QString bootTty = nextTtyName();
    SimBootloader *boot = bench.plugBootloader(bootTty);
    QVERIFY(boot);
    boot->start();
    boot->setAnnounceWhenOpened(true);
    QTemporaryDir dir;
    // The same lines serve as file content and as the expected log, so each has to be logged once,
    // in order and without its line end.
    const QStringList hexLines = fwtest::smallHexLines();
    const QString path = fwtest::writeFile(dir.filePath(QStringLiteral("app.hex")),
                                           hexLines.join(QStringLiteral("\r\n")).toLatin1());
    QVERIFY(!path.isEmpty());
    {
        // Leaving this block destroys driver, worker and collector, in that order, before the
        // firmware log is compared.
        fwtest::ReportCollector collector;
        const auto worker = std::make_unique<fwthread>();
        fwtest::WorkerDriver driver(worker.get(), &collector);
        emit driver.signalStartFirmwareUpdate(bootTty, path);
        QTRY_VERIFY_WITH_TIMEOUT(collector.finished(), 15000);
        // Finishing alone is not success; the last report has to say that the update was done.
        QCOMPARE(int(collector.reports.last().status), int(FWUPDATE_DONE));
    }
    QCOMPARE(log.texts("veltrana.firmware"), hexLines);

    // The exchanges above left no trace by default, and nothing of the core's came uncategorised.
    QCOMPARE(log.texts("veltrana.link"), QStringList());
    QCOMPARE(log.texts("default"), QStringList());
}

// Runs with a QCoreApplication only: an event loop, but no GUI.
QTEST_GUILESS_MAIN(TestCoreSession)
#include "tst_core_session.moc"
