// veltrana-sim's options as a config value: what each option sets, the defaults, and the lines refused.
#include "sim/simconfig.h"

#include <QtTest>

#include <functional>

using Check = std::function<bool(const SimConfig &)>;
// Lets a QVariant hold a Check, so that options_data() can put one in a QTest column and options()
// can fetch it.
Q_DECLARE_METATYPE(Check)

namespace {

// The program name goes first, as in QCoreApplication::arguments(), so {"--tty", "ttyUSB7"}
// becomes three entries and the first option does not stand where the program name belongs.
QStringList line(const QStringList &options)
{
    return QStringList{QStringLiteral("veltrana-sim")} + options;
}

} // namespace

// QtTest runs the private slots in order and calls options() and refused() once for each row of
// the matching _data() slot. All of them go through SimConfig::fromArguments(), which has three
// outcomes: a config with no error, no config with an error, or, for --help, no config and no
// error either.
class TestSimConfig : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void options_data();
    void options();
    void refused_data();
    void refused();
    void help();
};

void TestSimConfig::defaults()
{
    QString error;
    const auto config = SimConfig::fromArguments(line({}), &error);
    // Has to come before the first config-> below: without a config there is nothing to
    // dereference, and the parser's own message is printed instead.
    QVERIFY2(config, qPrintable(error));
    QCOMPARE(config->state.variant, SimDevice::Variant::W);
    QCOMPARE(config->state.version, QByteArray("1.05W"));
    QCOMPARE(config->state.protocol, 1);
    // QCOMPARE compares doubles with a small relative tolerance, so the literal need not match to
    // the last bit.
    QCOMPARE(config->state.meterReading, 4711.252);
    QCOMPARE(config->ttyName, QStringLiteral("ttyUSB0"));
    QVERIFY(config->pulses);
    QVERIFY(!config->wireTiming);
    QVERIFY(!config->latencyModel);
    QVERIFY(!config->serve);
    QVERIFY(!config->silent);
    QVERIFY(config->command.isEmpty());
    QCOMPARE(config->faults.chunkBytes, 0);
    QCOMPARE(config->faults.chunkGapMs, 100);
    QCOMPARE(config->faults.unplugAfterFrames, 0);
    QVERIFY(config->boot.announces);
    QCOMPARE(config->boot.announceEveryMs, 500);
    QCOMPARE(config->boot.eraseMs, 500);
    QCOMPARE(config->boot.pageSize, 128);
    // -1 cannot be confused with a line somebody asked for, since the option counts from 1 and
    // refuses 0 (see refused_data()).
    QCOMPARE(config->boot.silentAtLine, -1);
    QCOMPARE(config->boot.unplugAtLine, -1);
    QVERIFY(!config->boot.resetsSettings);
}

void TestSimConfig::options_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<Check>("check");
    // The Check parameter turns each lambda into the std::function type the column was declared
    // with. Streaming a bare lambda into the row would not fit that column.
    const auto row = [](const char *name, const QStringList &options, Check check) {
        QTest::newRow(name) << options << check;
    };
    row("basic variant", {"--variant", "basic"}, [](const SimConfig &c) {
        return c.state.variant == SimDevice::Variant::Basic && c.state.version == "1.05";
    });
    row("WS variant, any case", {"--variant", "ws"}, [](const SimConfig &c) {
        return c.state.variant == SimDevice::Variant::WS && c.state.version == "1.05WS";
    });
    // The variant alone would give 1.05WS, as the row above shows. The explicit line replaces only
    // the text and leaves the variant at WS.
    row("version line over the variant's", {"--variant", "WS", "--version-line", "2.00W"},
        [](const SimConfig &c) {
            return c.state.variant == SimDevice::Variant::WS && c.state.version == "2.00W";
        });
    row("protocol", {"--protocol", "0"}, [](const SimConfig &c) { return c.state.protocol == 0; });
    row("latency model", {"--latency-model"},
        [](const SimConfig &c) { return c.latencyModel && !c.wireTiming; });
    row("wire timing", {"--wire-timing"}, [](const SimConfig &c) { return c.wireTiming && !c.latencyModel; });
    row("no pulses", {"--no-pulses"}, [](const SimConfig &c) { return !c.pulses; });
    row("tty and serve", {"--tty", "ttyUSB7", "--serve"},
        [](const SimConfig &c) { return c.ttyName == "ttyUSB7" && c.serve; });
    // After C++ unescaping the option reads \x00Z\r\n\\\xZZ. It becomes NUL, Z, CR, LF, one
    // backslash from the pair, and then \xZZ unchanged because ZZ is not hexadecimal: nine bytes.
    // The explicit 9 is needed because the leading NUL would otherwise end the expected value at
    // once.
    row("noise unescaped", {"--noise", "\\x00Z\\r\\n\\\\\\xZZ"},
        [](const SimConfig &c) { return c.faults.noise == QByteArray("\0Z\r\n\\\\xZZ", 9); });
    // A gap of 0 is accepted here, while a chunk size of 0 is refused in refused_data(). The last
    // condition checks that a fault nobody asked for stays off.
    row("reply faults", {"--late-reply", "700", "--chunked", "2", "--chunk-gap", "0", "--echo"},
        [](const SimConfig &c) {
            return c.faults.firstByteDelayMs == 700 && c.faults.chunkBytes == 2 && c.faults.chunkGapMs == 0 &&
                   c.faults.echo && !c.faults.ackAndRefusal;
        });
    row("write faults", {"--unterminated-value", "--ack-and-refusal", "--doubled-reply", "300", "--silent"},
        [](const SimConfig &c) {
            return c.faults.valueLineUnterminated && c.faults.ackAndRefusal &&
                   c.faults.repeatAfterMs == 300 && c.silent;
        });
    row("unplug after frames", {"--unplug-after-frames", "3"},
        [](const SimConfig &c) { return c.faults.unplugAfterFrames == 3; });
    row("bootloader never announces", {"--boot-never-announce", "--boot-announce-every", "0"},
        [](const SimConfig &c) { return !c.boot.announces && c.boot.announceEveryMs == 0; });
    row("bootloader timing", {"--boot-erase-time", "0", "--boot-page-size", "16", "--boot-split-announce"},
        [](const SimConfig &c) {
            return c.boot.eraseMs == 0 && c.boot.pageSize == 16 && c.boot.splitAnnounce;
        });
    // Each option gets a different number, so two fields filled from each other's option would
    // fail the check.
    row("bootloader line faults",
        {"--boot-no-go-ahead", "--boot-silent-at-line", "1", "--boot-wrong-answer-at-line", "2",
         "--boot-split-answer-at-line", "3", "--boot-unplug-at-line", "4"},
        [](const SimConfig &c) {
            return !c.boot.sendsGoAhead && c.boot.silentAtLine == 1 && c.boot.wrongAnswerAtLine == 2 &&
                   c.boot.splitAnswerAtLine == 3 && c.boot.unplugAtLine == 4;
        });
    row("a flash loses the settings", {"--boot-resets-settings"},
        [](const SimConfig &c) { return c.boot.resetsSettings; });
    // Everything after the bare -- belongs to the command, so --verbose is passed on and not
    // refused as an unknown option.
    row("the tool and its arguments", {"--tty", "ttyUSB3", "--", "/bin/prog", "--verbose", "x"},
        [](const SimConfig &c) {
            return c.command == QStringList{"/bin/prog", "--verbose", "x"};
        });
}

void TestSimConfig::options()
{
    QFETCH(QStringList, options);
    QFETCH(Check, check);
    QString error;
    const auto config = SimConfig::fromArguments(line(options), &error);
    QVERIFY2(config, qPrintable(error));
    QVERIFY(error.isEmpty());
    // A check gives only true or false, so a failure names the row but not the field that was
    // wrong. Rows with few conditions are easier to trace.
    QVERIFY(check(*config));
}

// unknownOption separates two kinds of refusal: true where the line itself does not parse (no such
// option, value missing), false where a known option has a value it does not take.
void TestSimConfig::refused_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("unknownOption");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown variant") << QStringList{"--variant", "X"} << false
                                     << "unknown variant X (basic, W or WS)";
    QTest::newRow("protocol out of range")
        << QStringList{"--protocol", "3"} << false << "unknown protocol 3 (0, 1 or 2)";
    QTest::newRow("protocol not a number")
        << QStringList{"--protocol", "one"} << false << "unknown protocol one (0, 1 or 2)";
    QTest::newRow("chunk size below 1")
        << QStringList{"--chunked", "0"} << false << "--chunked wants a whole number from 1 on";
    QTest::newRow("late reply not a number")
        << QStringList{"--late-reply", "soon"} << false << "--late-reply wants a whole number from 0 on";
    QTest::newRow("lines count from 1") << QStringList{"--boot-silent-at-line", "0"} << false
                                        << "--boot-silent-at-line wants a whole number from 1 on";
    // -4 has to be taken as the value of --boot-page-size. Read as an option of its own, it would
    // give a different message.
    QTest::newRow("negative page size") << QStringList{"--boot-page-size", "-4"} << false
                                        << "--boot-page-size wants a whole number from 1 on";
    QTest::newRow("no such option") << QStringList{"--colour"} << true << "Unknown option 'colour'.";
    QTest::newRow("value missing") << QStringList{"--tty"} << true << "Missing value after '--tty'.";
}

void TestSimConfig::refused()
{
    QFETCH(QStringList, options);
    QFETCH(bool, unknownOption);
    QFETCH(QString, message);
    QString error;
    // Starts as the opposite of what the row expects, so a call that never writes the flag fails
    // in both kinds of row.
    bool unknown = !unknownOption;
    const auto config = SimConfig::fromArguments(line(options), &error, nullptr, &unknown);
    QVERIFY(!config);
    QCOMPARE(error, message);
    QCOMPARE(unknown, unknownOption);
}

// Asking for help yields no config but is no error either, so a caller tells it from a refused
// line by the empty error text.
void TestSimConfig::help()
{
    // Starts non-empty so that the isEmpty() check below proves the call cleared it.
    QString error = QStringLiteral("stale");
    QString help;
    const auto config = SimConfig::fromArguments(line({"--help"}), &error, &help);
    QVERIFY(!config);
    QVERIFY(error.isEmpty());
    QVERIFY(help.contains(QLatin1String("--latency-model")));
    QVERIFY(help.contains(QLatin1String("--boot-unplug-at-line <n>")));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestSimConfig)
#include "tst_simconfig.moc"
