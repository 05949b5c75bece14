// veltrana-cli as scripts run it, against simulated devices on fake adapters: info and read per variant,
// write with its checks, refusal and silence, apply writing only differences, two devices with one failing,
// --verbose for support, SIGTERM ending a read of a silent device.
// tty names: ttyUSB200-209.
#include "clirig.h"
#include "fwtestsupport.h"
#include "serialtalk.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// QTest keeps the values of a data row as QVariant, so the type has to be declared before the
// first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(SimDevice::State)

namespace {

// The fixed values are part of what the tests expect: applyWritesOnlyDifferences relies on
// impulses 200, address 17 and tx power 2 matching its file and on channel 4 and gain 0 differing
// from it. Changing one here changes the expected frames there. A basic device gets radio values
// too, though read must not show them.
SimDevice::State device(SimDevice::Variant variant, const QByteArray &version, int protocol)
{
    SimDevice::State state;
    state.variant = variant;
    state.version = version;
    state.protocol = protocol;
    state.impulses = 200;
    state.meterReading = 1234.5678;
    state.flow = 0.75;
    state.address = 17;
    state.channel = 4;
    state.txPower = 2;
    state.gain = 0;
    return state;
}

// Protocol 1 is the starting point for the tests that change to protocol 2 and expect a frame for
// it.
SimDevice::State wDevice()
{
    return device(SimDevice::Variant::W, "1.05W", 1);
}

// Keeps the order of sending and any repeats, so that a comparison also catches a wrong order or a
// wrong number of retries. Identify and read commands do not start with "/?!SET" and drop out.
QList<QByteArray> writeFrames(const SimDevice &sim)
{
    QList<QByteArray> writes;
    for (const QByteArray &frame : sim.frames()) {
        if (frame.startsWith("/?!SET"))
            writes << frame;
    }
    return writes;
}

} // namespace

// Each test plugs a simulated device into a CliRig, runs the tool against its tty name and then
// compares three views: the exit code, what the tool printed, and the frames or state on the
// device's side. The expected exit codes follow one pattern: 0 for success, 2 when the arguments
// or the file are refused before a frame is sent, 1 when something fails with a device involved.
class TestCliDevices : public QObject
{
    Q_OBJECT

private slots:
    void readPerVariant_data()
    {
        QTest::addColumn<SimDevice::State>("state");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QStringList>("keys");
        // These keys are expected from each variant. What follows them in a row is what the
        // variant adds: WS lacks impulses, basic lacks the four radio keys.
        const QStringList identity{"firmware", "port", "protocol", "serial", "variant"};
        QTest::newRow("W on protocol 1")
            << device(SimDevice::Variant::W, "1.05W", 1) << "W"
            << identity + QStringList{"address",       "channel", "flow",    "impulses",
                                      "meter_reading", "rx_gain", "tx_power"};
        QTest::newRow("WS on protocol 2")
            << device(SimDevice::Variant::WS, "1.05WS", 2) << "WS"
            << identity + QStringList{"address", "channel", "flow", "meter_reading", "rx_gain", "tx_power"};
        QTest::newRow("basic on protocol 0") << device(SimDevice::Variant::Basic, "1.05", 0) << "basic"
                                             << identity + QStringList{"flow", "impulses", "meter_reading"};
    }
    void readPerVariant()
    {
        QFETCH(SimDevice::State, state);
        QFETCH(QString, variant);
        QFETCH(QStringList, keys);
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB200"), state);
        QVERIFY(sim);
        QTemporaryDir dir;
        const QString output = dir.filePath(QStringLiteral("site.json"));

        // With both --json and --output the same object must go to standard output and into the
        // file; the end of the test compares the two.
        const CliRig::Run run = CliRig::run({"read", "--port", "ttyUSB200", "--json", "--output", output});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        const QJsonObject object = QJsonDocument::fromJson(run.out).object();
        QStringList found = object.keys();
        // Comparing lists depends on order, and the expected one is the identity keys followed by
        // the others, not one sorted list.
        std::sort(found.begin(), found.end());
        std::sort(keys.begin(), keys.end());
        QCOMPARE(found, keys);
        QCOMPARE(object.value("port").toString(), QStringLiteral("ttyUSB200"));
        // The simulated version "1.05W" has to come out in two parts, firmware "1.05" and variant
        // "W"; a plain "1.05" gives variant "basic".
        QCOMPARE(object.value("firmware").toString(), QStringLiteral("1.05"));
        QCOMPARE(object.value("variant").toString(), variant);
        QCOMPARE(object.value("protocol").toInt(), state.protocol);
        QCOMPARE(object.value("meter_reading").toDouble(), state.meterReading);
        QCOMPARE(object.value("flow").toDouble(), state.flow);
        // The key list was compared above, so this condition cannot hide a missing key; it only
        // passes over variants without one.
        if (object.contains("impulses"))
            QCOMPARE(object.value("impulses").toInt(), state.impulses);
        // The channel stands for the four radio keys here, as the rows list either all of them or
        // none.
        if (object.contains("channel")) {
            QCOMPARE(object.value("channel").toInt(), state.channel); // as the device counts
            QCOMPARE(object.value("address").toInt(), state.address);
            QCOMPARE(object.value("tx_power").toInt(), state.txPower);
            QCOMPARE(object.value("rx_gain").toInt(), state.gain);
        }
        // The WS variant is never asked for its impulses.
        QCOMPARE(sim->frames().contains("/?!300IMP!"), variant != QLatin1String("WS"));

        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Both sides are parsed first, so only the content has to agree, not the spacing of the
        // text.
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object(), object);
    }

    void infoForPeople()
    {
        CliRig rig;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB201"), device(SimDevice::Variant::WS, "1.07WS", 2)));
        const CliRig::Run run = CliRig::run({"info", "--port", "ttyUSB201"});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QString text = QString::fromUtf8(run.out);
        // The padding after the label is free, but the line must end right after the value:
        // "1.07WS" would not match, as the variant has a line of its own.
        QVERIFY2(text.contains(QRegularExpression("Firmware: +1\\.07\n")), qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression("Variante: +WS\n")), qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression("Protokoll: +2\n")), qPrintable(text));
    }

    void writeChecksBeforeSending_data()
    {
        QTest::addColumn<QStringList>("assignments");
        QTest::addColumn<QString>("named");
        // The good address=9 stands before the bad channel=10. A tool that checked each value only
        // when its turn came would already have written the address.
        QTest::newRow("last value bad") << QStringList{"address=9", "channel=10"} << "channel";
        QTest::newRow("first value bad") << QStringList{"protocol=3", "address=9"} << "protocol";
        QTest::newRow("impulses not offered") << QStringList{"impulses=250"} << "impulses";
        QTest::newRow("negative meter reading") << QStringList{"meter_reading=-5"} << "meter_reading";
        QTest::newRow("flow is read only") << QStringList{"flow=1"} << "flow";
    }
    void writeChecksBeforeSending()
    {
        QFETCH(QStringList, assignments);
        QFETCH(QString, named);
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB202"), wDevice());
        QVERIFY(sim);
        const CliRig::Run run = CliRig::run(QStringList{"write", "--port", "ttyUSB202"} + assignments);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.errLines().first().contains(named), run.err.constData());
        // Gives a frame sent by mistake time to reach the simulator; without the pause the check
        // for no frames could pass too early.
        QThread::msleep(200);
        QVERIFY(sim->frames().isEmpty()); // not even the identify command
    }

    void writeInOrderAcrossProtocolChange()
    {
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB203"), wDevice());
        QVERIFY(sim);
        // The protocol stands in the middle on purpose: the address goes out before the line
        // setting changes, the channel and the meter reading after it.
        const CliRig::Run run = CliRig::run(
            {"write", "--port", "ttyUSB203", "address=9", "protocol=2", "channel=7", "meter_reading=5"});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // Frames follow the order of the arguments, and a meter reading is sent with four
        // decimals, so 5 becomes "5.0000".
        QCOMPARE(writeFrames(*sim), (QList<QByteArray>{"/?!SETDEVADDR!9", "/?!SETMETERPROTOCOL!2",
                                                       "/?!SETWIFICHANNEL!7", "/?!SET300CNT!5.0000"}));
        const SimDevice::State state = sim->state();
        QCOMPARE(state.address, 9);
        QCOMPARE(state.protocol, 2);
        QCOMPARE(state.channel, 7); // answered only on the new line setting
        QCOMPARE(state.meterReading, 5.0);
        // The state shows that the channel arrived; the log also shows which line setting the tool
        // had when it sent the frame, which must be that of protocol 2.
        for (const SimDevice::Frame &frame : sim->frameLog()) {
            if (frame.bytes.startsWith("/?!SETWIFICHANNEL!"))
                QCOMPARE(frame.toolSetting, SimDevice::lineSettingOf(2));
        }
    }

    void writeStopsAtRefusalOrSilence_data()
    {
        QTest::addColumn<QByteArray>("reply"); // to the channel write
        QTest::addColumn<QString>("reason");
        QTest::newRow("refused") << QByteArray("VALUE_NOT_VALID")
                                 << "channel=7: vom Gerät abgelehnt (VALUE_NOT_VALID)";
        // An empty reply stands for silence here.
        QTest::newRow("silent") << QByteArray() << "channel=7: keine Antwort (NO REPLY/TIMEOUT)";
    }
    void writeStopsAtRefusalOrSilence()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, reason);
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB204"), wDevice());
        QVERIFY(sim);
        // Returning nullopt leaves the frame to the simulator's own answer, so address=9 succeeds.
        // Only the channel write gets the reply of the row, and there an empty one means that
        // nothing comes back.
        sim->setResponder([reply](const QByteArray &frame) -> std::optional<QByteArray> {
            if (frame.startsWith("/?!SETWIFICHANNEL!"))
                return reply;
            return std::nullopt;
        });
        const CliRig::Run run =
            CliRig::run({"write", "--port", "ttyUSB204", "address=9", "channel=7", "tx_power=3"});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.errLines(), QStringList{"ttyUSB204 (FT000204): " + reason});
        QVERIFY2(run.out.contains("address=9 gesetzt"), run.out.constData());
        // A refusal is an answer and is not repeated, while silence is tried three times. The
        // silent row therefore expects four write frames: one for the address and three for the
        // channel.
        const int attempts = reply.isEmpty() ? 3 : 1;
        QList<QByteArray> expected{"/?!SETDEVADDR!9"};
        for (int i = 0; i < attempts; ++i)
            expected << "/?!SETWIFICHANNEL!7";
        QCOMPARE(writeFrames(*sim), expected); // nothing after the failed key
        // Still the value from device(): tx_power=3 came after the failed key and was not sent.
        QCOMPARE(sim->state().txPower, 2);
    }

    void writeKeyTheVariantLacks()
    {
        CliRig rig;
        SimDevice *sim =
            rig.plugDevice(QStringLiteral("ttyUSB205"), device(SimDevice::Variant::Basic, "1.05", 1));
        QVERIFY(sim);
        // impulses=500 comes first and is a key this variant has, yet it must not be written
        // either, because channel=3 cannot be.
        const CliRig::Run run = CliRig::run({"write", "--port", "ttyUSB205", "impulses=500", "channel=3"});
        // The values themselves are fine and only the device can tell its variant, so this is exit
        // code 1, not 2. For the same reason only write frames are ruled out below, not frames in
        // general.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.startsWith("ttyUSB205 (FT000205): channel"), run.err.constData());
        QVERIFY(writeFrames(*sim).isEmpty());
        QCOMPARE(sim->state().impulses, 200);
    }

    void applyWritesOnlyDifferences_data()
    {
        QTest::addColumn<SimDevice::State>("state");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QStringList>("changes");
        // The file names the protocol before the channel, but its write is expected last, after
        // the others have gone out on the old line setting. The meter reading differs too
        // (1234.5678 against 99.5) and is left alone without the option.
        QTest::newRow("W") << wDevice() << QStringList{}
                           << QList<QByteArray>{"/?!SETWIFICHANNEL!6", "/?!SETWIFIGAIN!1",
                                                "/?!SETMETERPROTOCOL!2"}
                           << QStringList{"channel: 4 -> 6", "rx_gain: 0 -> 1", "protocol: 1 -> 2"};
        QTest::newRow("W with meter reading")
            << wDevice() << QStringList{"--with-meter-reading"}
            << QList<QByteArray>{"/?!SET300CNT!99.5000", "/?!SETWIFICHANNEL!6", "/?!SETWIFIGAIN!1",
                                 "/?!SETMETERPROTOCOL!2"}
            << QStringList{"meter_reading: 1234.5678 -> 99.5000", "channel: 4 -> 6", "rx_gain: 0 -> 1",
                           "protocol: 1 -> 2"};
        // The file's channel and gain are passed over without an error, whereas write fails when
        // such a key is named for a basic device.
        QTest::newRow("basic: no radio keys")
            << device(SimDevice::Variant::Basic, "1.05", 1) << QStringList{}
            << QList<QByteArray>{"/?!SETMETERPROTOCOL!2"} << QStringList{"protocol: 1 -> 2"};
    }
    void applyWritesOnlyDifferences()
    {
        QFETCH(SimDevice::State, state);
        QFETCH(QStringList, options);
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QStringList, changes);
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB206"), state);
        QVERIFY(sim);
        QTemporaryDir dir;
        // As read writes it: same impulses, address and tx_power; other channel, gain, protocol, meter
        // reading.
        const QString file =
            fwtest::writeFile(dir.filePath(QStringLiteral("site.json")),
                              R"({"port": "ttyUSB9", "firmware": "1.05", "variant": "W", "protocol": 2,
                                           "impulses": 200, "meter_reading": 99.5, "flow": 3.25, "address": 17,
                                           "channel": 6, "tx_power": 2, "rx_gain": 1})");
        // The file names ttyUSB9, yet a single object is applied to the device given with --port.
        // Its flow of 3.25 differs from the device's 0.75 and still causes no write.
        const CliRig::Run run = CliRig::run(QStringList{"apply", "--port", "ttyUSB206", file} + options);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(writeFrames(*sim), writes);
        QStringList printed = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        // Only lines showing a change from old to new value are compared; other output may vary.
        printed = printed.filter(QStringLiteral(" -> "));
        QCOMPARE(printed, changes);
        QCOMPARE(sim->state().protocol, 2);
    }

    void applyRefusesBadFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("named");
        QTest::newRow("not JSON") << QByteArray("channel=6") << "kein JSON";
        QTest::newRow("unknown key") << QByteArray(R"({"chanel": 6})") << "chanel";
        // The address is valid and equals the device's own, so the channel alone is the reason for
        // the refusal.
        QTest::newRow("value out of range") << QByteArray(R"({"address": 17, "channel": 12})") << "channel";
        QTest::newRow("text for a number") << QByteArray(R"({"channel": "6"})") << "channel";
        // In an array the entry is chosen by port. Unlike a single object, an entry for another
        // port is not used for this device.
        QTest::newRow("no entry for the port")
            << QByteArray(R"([{"port": "ttyUSB0", "channel": 6}])") << "ttyUSB207";
        // This is the form in which read reports a device that failed: the port matches, but there
        // is an error in place of values.
        QTest::newRow("a failed read")
            << QByteArray(R"([{"port": "ttyUSB207", "error": "x"}])") << "Lesefehler";
    }
    void applyRefusesBadFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, named);
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB207"), wDevice());
        QVERIFY(sim);
        QTemporaryDir dir;
        const CliRig::Run run =
            CliRig::run({"apply", "--port", "ttyUSB207",
                         fwtest::writeFile(dir.filePath(QStringLiteral("bad.json")), content)});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.contains(named.toUtf8()), run.err.constData());
        QThread::msleep(200);
        QVERIFY(sim->frames().isEmpty());
    }

    void twoDevicesOneFailing()
    {
        CliRig rig;
        SimDevice *good = rig.plugDevice(QStringLiteral("ttyUSB208"), wDevice());
        SimDevice *silent = rig.plugDevice(QStringLiteral("ttyUSB209"), wDevice());
        QVERIFY(good && silent);
        silent->setSilent(true);
        QElapsedTimer clock;
        clock.start();
        const CliRig::Run run = CliRig::run({"read", "--port", "ttyUSB208", "--port", "ttyUSB209", "--json"});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.errLines(), QStringList{"ttyUSB209 (FT000209): Keine Verbindung zur Veltrana!"});
        // Two ports give an array in the order of the arguments, where a single port gives a plain
        // object. The failed device keeps its place, with an error instead of values.
        const QJsonArray array = QJsonDocument::fromJson(run.out).array();
        QCOMPARE(array.size(), 2);
        const QJsonObject first = array.at(0).toObject();
        QCOMPARE(first.value("port").toString(), QStringLiteral("ttyUSB208"));
        QVERIFY(!first.contains("error"));
        QCOMPARE(first.value("channel").toInt(), 4);
        QCOMPARE(first.value("meter_reading").toDouble(), 1234.5678);
        QCOMPARE(array.at(1).toObject().value("port").toString(), QStringLiteral("ttyUSB209"));
        QCOMPARE(array.at(1).toObject().value("error").toString(),
                 QStringLiteral("Keine Verbindung zur Veltrana!"));
        // The time is only printed for information; no limit is checked.
        qInfo("two devices, one silent: %lld ms", clock.elapsed());
    }

    // The core's lines go to standard error only with --verbose (before or after the command); the rest of
    // what the tool says stays the same, and QT_LOGGING_RULES still has the last word.
    void verboseForSupport_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("verboseFirst");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("failures");
        QTest::addColumn<QString>("coreLine"); // a fragment of what the core says with --verbose
        const QStringList none;
        // Discovery names the D2XX layer's devices by serial number.
        QTest::newRow("list") << QStringList{"list"} << false << false << 0 << none << "FT000200";
        QTest::newRow("info --all, --verbose first")
            << QStringList{"info", "--all"} << true << false << 0 << none << "FT000200";
        // The exchange trace: every frame written and every reply, and the readout's own lines.
        QTest::newRow("info --port, the frames") << QStringList{"info", "--port", "ttyUSB200"} << false
                                                 << false << 0 << none << "ttyUSB200: sent \"/?!VERSION\"";
        QTest::newRow("read --port, the readout")
            << QStringList{"read", "--port", "ttyUSB200"} << true << false << 0 << none << "RECEIVED!";
        QTest::newRow("info --all, the device silent")
            << QStringList{"info", "--all"} << false << true << 1
            << QStringList{"ttyUSB200 (FT000200): Keine Verbindung zur Veltrana!"} << "FT000200";
    }
    void verboseForSupport()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, verboseFirst);
        QFETCH(bool, silent);
        QFETCH(int, exitCode);
        QFETCH(QStringList, failures);
        QFETCH(QString, coreLine);
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB200"), wDevice());
        QVERIFY(sim);
        sim->setSilent(silent);
        const QStringList verbose =
            verboseFirst ? QStringList{"--verbose"} + args : args + QStringList{"--verbose"};

        // The run without --verbose comes first and serves as the measure: the loud run must give
        // the same exit code and the same standard output.
        const CliRig::Run plain = CliRig::run(args);
        QCOMPARE(plain.exitCode, exitCode);
        QCOMPARE(plain.errLines(), failures);

        const CliRig::Run loud = CliRig::run(verbose);
        QCOMPARE(loud.exitCode, exitCode);
        QCOMPARE(loud.out, plain.out);
        QVERIFY2(loud.err.contains(coreLine.toUtf8()), loud.err.constData());
        const QStringList lines = loud.errLines();
        // Needed besides the search above: in the silent row the failure line itself contains
        // FT000200, so finding that text does not prove that the core said anything.
        QVERIFY2(lines.size() > failures.size(), loud.err.constData());
        // With five lines and one failure this compares the fifth line; with no failures both
        // sides are empty lists.
        QCOMPARE(lines.mid(lines.size() - failures.size()), failures); // the failure still closes the report

        qputenv("QT_LOGGING_RULES", "*=false");
        const CliRig::Run overruled = CliRig::run(verbose);
        // The variable is set in the test's own environment, from which the tool inherits it. It
        // is removed before the checks, because a failing QCOMPARE returns at once and would leave
        // later runs without their log lines.
        qunsetenv("QT_LOGGING_RULES");
        QCOMPARE(overruled.exitCode, exitCode);
        QCOMPARE(overruled.errLines(), failures);
    }

    // read does not poll for Ctrl-C: a script's timeout (SIGTERM) must end it at once, not after the
    // readout's attempts.
    void readEndsOnSigterm()
    {
        CliRig rig;
        SimDevice *silent = rig.plugDevice(QStringLiteral("ttyUSB209"), wDevice());
        QVERIFY(silent);
        silent->setSilent(true);
        QProcess process;
        // Started directly and not through CliRig::run, because the test needs the process while
        // it is still running in order to signal it.
        process.start(CliRig::tool(), {"read", "--port", "ttyUSB209"});
        QVERIFY(process.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        // Waits for the first frame, so that the signal arrives during the readout and not while
        // the tool is still starting.
        while (silent->frames().isEmpty() && clock.elapsed() < 10000)
            QThread::msleep(20);
        QVERIFY(!silent->frames().isEmpty()); // the port is open, the device asked
        ::kill(pid_t(process.processId()), SIGTERM);
        // The limit is generous and proves nothing about speed; the exit status below tells
        // whether the signal or the end of the readout stopped the tool.
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit); // by the signal, not at the end of the readout
        QVERIFY(line::portIsFree(QStringLiteral("ttyUSB209")));
    }
};

QTEST_GUILESS_MAIN(TestCliDevices)
#include "tst_cli_devices.moc"
