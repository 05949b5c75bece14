// The command-line tool's pure parts: value checks, argument parsing, the command table, the JSON and
// summary output. The device-facing commands are in tst_cli_devices.
#include "clioptions.h"
#include "clioutput.h"
#include "commandtable.h"
#include "monitorcommand.h"
#include "isotime.h"
#include "reportfile.h"
#include "settings/readoutjson.h"
#include "settings/settingkeys.h"

#include "scopedenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// Lets the type travel through the QVariant that QTest::addColumn and QFETCH use, which
// keysPerVariant relies on. The macro has to stand outside every namespace and ahead of the first
// use in a test table.
Q_DECLARE_METATYPE(DeviceVariant)

namespace {

// An options summary that a table row can name in one string.
QString describe(const CliOptions &o)
{
    // The assignments keep the order they have in the options, so a row can tell
    // "channel:3,protocol:2" from the reverse. The colon keeps them apart from the "set=" in front
    // of them.
    QStringList assignments;
    for (const auto &a : o.assignments)
        assignments << a.first + QLatin1Char(':') + a.second;
    // Each arg() call fills the lowest markers still open, so the calls must follow the order of
    // the numbers. A bool goes in as an int and shows as 0 or 1. Serials, wait, report and verbose
    // are not part of this line; the tests that care about them compare them on their own.
    return QStringLiteral("%1 ports=%2 all=%3 json=%4 output=%5 file=%6 set=%7 meter=%8 count=%9 timeout=%10")
        .arg(o.command, o.ports.join(QLatin1Char(',')))
        .arg(o.all)
        .arg(o.json)
        .arg(o.output, o.file, assignments.join(QLatin1Char(',')))
        .arg(o.withMeterReading)
        .arg(o.count)
        .arg(o.timeoutSeconds);
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data only fills a table, and the
// slot of the same name without that ending then runs once per row, taking the columns with QFETCH
// by name and type; renaming one of the pair or a column breaks the link. The class has no fields,
// so no test depends on what another one left behind. A failed QCOMPARE or QVERIFY leaves the slot
// at once, which is why later lines may rely on earlier checks.
class TestCliParts : public QObject
{
    Q_OBJECT

private slots:
    // Most ranges are fixed by their edges: the last value taken and the first one refused, such
    // as 255 and 256 for the address. When a range changes, these rows, valueChoices and the help
    // row "channel=1..9" in parse_data have to agree again.
    void valueChecks_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("sent"); // empty: refused before anything is sent

        QTest::newRow("protocol 0") << "protocol"
                                    << "0"
                                    << "0";
        QTest::newRow("protocol 2") << "protocol"
                                    << "2"
                                    << "2";
        QTest::newRow("protocol 3") << "protocol"
                                    << "3"
                                    << "";
        QTest::newRow("protocol -1") << "protocol"
                                     << "-1"
                                     << "";
        QTest::newRow("protocol empty") << "protocol"
                                        << ""
                                        << "";
        // A whole number must be written as one: 1.0 equals 1 and is still refused.
        QTest::newRow("protocol 1.0") << "protocol"
                                      << "1.0"
                                      << "";
        // A leading blank is refused, not trimmed. QString::toInt() alone would skip it and return
        // 1, so the check needs more than the conversion.
        QTest::newRow("protocol blank") << "protocol"
                                        << " 1"
                                        << "";
        QTest::newRow("impulses 10") << "impulses"
                                     << "10"
                                     << "10";
        QTest::newRow("impulses 1000") << "impulses"
                                       << "1000"
                                       << "1000";
        // 150 lies between the smallest and the largest value but is none of the steps: after 10
        // come only the full hundreds from 100 to 1000.
        QTest::newRow("impulses 150") << "impulses"
                                      << "150"
                                      << "";
        // The number 100 would be allowed, its spelling with a leading zero is not. A check on the
        // converted number alone would let it through.
        QTest::newRow("impulses 0100") << "impulses"
                                       << "0100"
                                       << "";
        // A meter reading leaves the check with exactly four decimals, however many were typed:
        // "0" becomes "0.0000" and "12345.5" becomes "12345.5000".
        QTest::newRow("meter 0") << "meter_reading"
                                 << "0"
                                 << "0.0000";
        QTest::newRow("meter 12345.5") << "meter_reading"
                                       << "12345.5"
                                       << "12345.5000";
        // The fifth decimal is rounded, not cut off: 1234.56789 becomes 1234.5679, where cutting
        // would give 1234.5678.
        QTest::newRow("meter rounds to four") << "meter_reading"
                                              << "1234.56789"
                                              << "1234.5679";
        // The largest reading has seven digits before the point and four after it. The next row,
        // 10000000, would need an eighth digit and is refused.
        QTest::newRow("meter top") << "meter_reading"
                                   << "9999999.9999"
                                   << "9999999.9999";
        QTest::newRow("meter over") << "meter_reading"
                                    << "10000000"
                                    << "";
        QTest::newRow("meter negative") << "meter_reading"
                                        << "-1"
                                        << "";
        QTest::newRow("meter exponent") << "meter_reading"
                                        << "1e3"
                                        << "";
        QTest::newRow("meter nan") << "meter_reading"
                                   << "nan"
                                   << "";
        // Only the point separates decimals; a comma is refused even though the tool's messages
        // are German.
        QTest::newRow("meter comma") << "meter_reading"
                                     << "12,5"
                                     << "";
        QTest::newRow("address 1") << "address"
                                   << "1"
                                   << "1";
        QTest::newRow("address 255") << "address"
                                     << "255"
                                     << "255";
        QTest::newRow("address 0") << "address"
                                   << "0"
                                   << "";
        QTest::newRow("address 256") << "address"
                                     << "256"
                                     << "";
        QTest::newRow("channel 1") << "channel"
                                   << "1"
                                   << "1";
        QTest::newRow("channel 9") << "channel"
                                   << "9"
                                   << "9";
        QTest::newRow("channel 0") << "channel"
                                   << "0"
                                   << "";
        QTest::newRow("channel 10") << "channel"
                                    << "10"
                                    << "";
        QTest::newRow("tx_power 3") << "tx_power"
                                    << "3"
                                    << "3";
        QTest::newRow("tx_power 4") << "tx_power"
                                    << "4"
                                    << "";
        QTest::newRow("rx_gain 1") << "rx_gain"
                                   << "1"
                                   << "1";
        QTest::newRow("rx_gain 2") << "rx_gain"
                                   << "2"
                                   << "";
        // 99999999999 does not fit into 32 bits, whose signed maximum is 2147483647. It must be
        // refused as out of range and not wrap round to some smaller number that happens to be
        // valid.
        QTest::newRow("huge number") << "address"
                                     << "99999999999"
                                     << "";
    }
    // Runs one value through settingkeys::valueText(), which either returns the text to send or
    // nothing and a reason in error. The same column decides which of the two outcomes the row
    // expects.
    void valueChecks()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, sent);
        const SettingKey *k = settingkeys::find(key);
        // find() returns a null pointer for a key it does not know; stopping here keeps a misspelt
        // key in the table from being dereferenced below.
        QVERIFY(k);
        QString error;
        const auto text = settingkeys::valueText(*k, value, &error);
        if (sent.isEmpty()) {
            // Because the message is evaluated even when the check passes, it must not dereference
            // text, which is empty in exactly the good case here. value_or() gives it something to
            // print either way.
            QVERIFY2(!text, qPrintable(text.value_or(QString()))); // the message is built either way
            QVERIFY(error.contains(value));                        // the reason names what was refused
        } else {
            // Here text may be dereferenced in the next line, since an empty one has already ended
            // the test with the reason as its message.
            QVERIFY2(text, qPrintable(error));
            QCOMPARE(*text, sent);
        }
    }

    // What a shell offers after KEY=: the values the check takes, each of them, and none for the two keys
    // whose range is too wide to list.
    void valueChoices_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("choices");
        QTest::newRow("protocol") << "protocol" << QStringList{"0", "1", "2"};
        // The list is compared with its order, 10 first and then the hundreds upwards, so it fixes
        // the order in which the choices are offered too.
        QTest::newRow("impulses") << "impulses" << QStringList{"10",  "100", "200", "300", "400", "500",
                                                               "600", "700", "800", "900", "1000"};
        QTest::newRow("meter_reading") << "meter_reading" << QStringList{};
        QTest::newRow("address") << "address" << QStringList{};
        QTest::newRow("channel") << "channel" << QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9"};
        QTest::newRow("tx_power") << "tx_power" << QStringList{"0", "1", "2", "3"};
        QTest::newRow("rx_gain") << "rx_gain" << QStringList{"0", "1"};
    }
    // Compares the list first, then sends each choice back through valueText(). A range that is
    // narrowed in the check but not in the list therefore fails here, with KEY=VALUE as the
    // message.
    void valueChoices()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, choices);
        const SettingKey *k = settingkeys::find(key);
        QVERIFY(k);
        QCOMPARE(settingkeys::choices(*k), choices);
        for (const QString &choice : choices) {
            QString error;
            QVERIFY2(settingkeys::valueText(*k, choice, &error), qPrintable(key + QLatin1Char('=') + choice));
        }
    }

    // The lists are in the order of settingkeys::all(). W is offered all seven keys, WS lacks
    // impulses and meter_reading, and Basic has only protocol and those two.
    void keysPerVariant_data()
    {
        QTest::addColumn<DeviceVariant>("variant");
        QTest::addColumn<QStringList>("offered");
        QTest::newRow("W") << DeviceVariant::W
                           << QStringList{"protocol", "impulses", "meter_reading", "address",
                                          "channel",  "tx_power", "rx_gain"};
        QTest::newRow("WS") << DeviceVariant::WS
                            << QStringList{"protocol", "address", "channel", "tx_power", "rx_gain"};
        QTest::newRow("basic") << DeviceVariant::Basic
                               << QStringList{"protocol", "impulses", "meter_reading"};
    }
    // Collects the offered keys by walking the whole key table, so a key added there shows up in
    // found and fails the rows of the variants that offer it until their lists name it.
    void keysPerVariant()
    {
        QFETCH(DeviceVariant, variant);
        QFETCH(QStringList, offered);
        QStringList found;
        for (const SettingKey &key : settingkeys::all()) {
            if (settingkeys::offeredOn(key, variant))
                found << key.name();
        }
        QCOMPARE(found, offered);
        // A key that can only be read must not be found here, as find() is the way to the keys
        // with a value check. The parse row "write flow" expects the matching refusal on the
        // command line.
        QVERIFY(!settingkeys::find(QStringLiteral("flow"))); // read, never written
    }

    // The refusals are matched by a fragment only, so their wording may change around it. A run is
    // compared in full, which also shows that an option did not touch any other field.
    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected"); // describe() for Run, a fragment of the text otherwise

        // The column is declared as int, and Qt Test insists on the exact type when a row is
        // filled. Plain int constants satisfy it; the enumerator itself would not, hence also the
        // int(...) around Version below.
        const int run = ParseOutcome::Run, help = ParseOutcome::Help, usage = ParseOutcome::UsageError;
        QTest::newRow("nothing") << QStringList{} << usage << "Kein Befehl";
        QTest::newRow("unknown command") << QStringList{"frobnicate"} << usage << "„frobnicate“";
        // The version is written out here, so this row has to change together with the text that
        // --version prints.
        QTest::newRow("version") << QStringList{"--version"} << int(ParseOutcome::Version)
                                 << "veltrana-cli 1.04";
        QTest::newRow("tool help") << QStringList{"--help"} << help << "monitor";
        QTest::newRow("help of a command") << QStringList{"help", "flash"} << help << "Restart";
        QTest::newRow("--help of read") << QStringList{"read", "--help"} << help << "--output DATEI";
        QTest::newRow("help of write names the ranges")
            << QStringList{"write", "-h"} << help << "channel=1..9";
        QTest::newRow("read json")
            << QStringList{"read", "--port", "ttyUSB0", "--json"} << run
            << "read ports=ttyUSB0 all=0 json=1 output= file= set= meter=0 count=0 timeout=0";
        // Both spellings, "--port b" and "--port=a", are taken. The second b is dropped and the
        // first keeps its place, so the result is b,a and not sorted.
        QTest::newRow("ports once each, in order")
            << QStringList{"read", "--port", "b", "--port=a", "--port", "b", "--output", "x.json"} << run
            << "read ports=b,a all=0 json=0 output=x.json file= set= meter=0 count=0 timeout=0";
        QTest::newRow("all") << QStringList{"info", "--all"} << run
                             << "info ports= all=1 json=0 output= file= set= meter=0 count=0 timeout=0";
        QTest::newRow("no port") << QStringList{"read"} << usage << "--port PORT oder --all";
        QTest::newRow("port and all") << QStringList{"read", "--all", "--port", "a"} << usage << "schließen";
        QTest::newRow("port without value") << QStringList{"info", "--port"} << usage << "fehlt der Wert";
        // An option is checked against the command it is given to: --port is fine for read or
        // info, yet unknown to list.
        QTest::newRow("option of another command")
            << QStringList{"list", "--port", "a"} << usage << "unbekannte Option";
        QTest::newRow("stray argument") << QStringList{"info", "--port", "a", "extra"} << usage << "„extra“";
        // The values in the options are already in the form that valueText() returns, so 12.5 has
        // become 12.5000 by the time a command sees it. The order typed is kept, here with
        // protocol last.
        QTest::newRow("write in order, values as sent")
            << QStringList{"write", "--port", "a", "channel=3", "meter_reading=12.5", "protocol=2"} << run
            << "write ports=a all=0 json=0 output= file= set=channel:3,meter_reading:12.5000,protocol:2 "
               "meter=0 "
               "count=0 timeout=0";
        // The first assignment is valid, the second is not, and the whole line is refused. The
        // fault is found while parsing, so protocol=1 is not written on its own before channel=10
        // is noticed.
        QTest::newRow("write value out of range")
            << QStringList{"write", "--port", "a", "protocol=1", "channel=10"} << usage << "channel";
        QTest::newRow("write flow") << QStringList{"write", "--port", "a", "flow=2"} << usage << "flow=2";
        QTest::newRow("write firmware")
            << QStringList{"write", "--port", "a", "firmware=1.06"} << usage << "firmware=1.06";
        QTest::newRow("write without =")
            << QStringList{"write", "--port", "a", "channel"} << usage << "„channel“";
        QTest::newRow("write nothing") << QStringList{"write", "--port", "a"} << usage << "KEY=VALUE";
        // The operand may follow the options; it ends up in file and not among the ports, as --all
        // already chose the devices.
        QTest::newRow("apply")
            << QStringList{"apply", "--all", "--with-meter-reading", "site.json"} << run
            << "apply ports= all=1 json=0 output= file=site.json set= meter=1 count=0 timeout=0";
        QTest::newRow("apply two files")
            << QStringList{"apply", "--port", "a", "x", "y"} << usage << "genau eine";
        QTest::newRow("flash without file") << QStringList{"flash", "--port", "a"} << usage << "DATEI.hex";
        QTest::newRow("monitor")
            << QStringList{"monitor", "--port", "a", "--count", "3", "--json", "--timeout", "9"} << run
            << "monitor ports=a all=0 json=1 output= file= set= meter=0 count=3 timeout=9";
        // In the options a count of 0 means that none was given, as the rows without --count show.
        // An explicit 0 therefore has to be refused, or it could not be told from no limit being
        // asked for.
        QTest::newRow("monitor count 0")
            << QStringList{"monitor", "--port", "a", "--count", "0"} << usage << "--count";
        QTest::newRow("monitor count word")
            << QStringList{"monitor", "--port", "a", "--count", "x"} << usage << "„x“";
        // Two faults in one line: the reason shown is always the same one, whichever order the checks run in.
        QTest::newRow("no device before a bad count")
            << QStringList{"read", "--count", "x"} << usage << "--port PORT oder --all";
        // The rows around this one fix the order of the checks: first which devices are meant,
        // then whether the numbers are numbers, and only then whether an option lacks the one it
        // depends on. Here "x" is named, although --daily has no --output either.
        QTest::newRow("a bad count before --daily without --output")
            << QStringList{"monitor", "--port", "a", "--count", "x", "--daily"} << usage
            << "--count erwartet";
        QTest::newRow("--all with --port before a bad count")
            << QStringList{"monitor", "--all", "--port", "a", "--count", "0"} << usage
            << "schließen sich aus";
        QTest::newRow("a bad timeout before --mqtt-prefix without --mqtt")
            << QStringList{"monitor", "--port", "a", "--mqtt-prefix", "x", "--timeout", "y"} << usage
            << "--timeout erwartet";
    }
    // The parser expects the program's name as the first argument, as in argv, so it is put in
    // front of each row's arguments. The kind is compared first, so the options are looked at only
    // when the parser really filled them for a run.
    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(int, kind);
        QFETCH(QString, expected);
        const ParseOutcome outcome =
            clioptions::parse(QStringList{"veltrana-cli"} + args, commandtable::syntaxes());
        QCOMPARE(int(outcome.kind), kind);
        if (kind == ParseOutcome::Run)
            QCOMPARE(describe(outcome.options), expected);
        else
            QVERIFY2(outcome.text.contains(expected), qPrintable(outcome.text));
    }

    // Selection by serial number, reports and station mode: what they take together and what not.
    void parseFleetOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>(
            "expected"); // the fields below for a run, a fragment of the reason otherwise

        // The repeated FT2 is dropped and the order typed is kept, as with ports. Two different
        // serials remain, so manyDevices() is true.
        QTest::newRow("serials once each, in order")
            << QStringList{"read", "--serial", "FT2", "--serial", "FT1", "--serial", "FT2"}
            << "serials=FT2,FT1 ports= all=0 wait=0 report= count=0 timeout=0 many=1";
        // A single named device gives many=0. The next row adds a port to the same serial and so
        // turns it to 1: the two kinds of selection add up.
        QTest::newRow("one serial is one device")
            << QStringList{"info", "--serial", "FT1"}
            << "serials=FT1 ports= all=0 wait=0 report= count=0 timeout=0 many=0";
        QTest::newRow("serial beside port")
            << QStringList{"write", "--serial", "FT1", "--port", "a", "address=3"}
            << "serials=FT1 ports=a all=0 wait=0 report= count=0 timeout=0 many=1";
        // With --wait no device has to be named at all, and --count and --timeout become valid for
        // read. The report's extension is recognised in upper case too, while the path stays as it
        // was typed.
        QTest::newRow("station alone")
            << QStringList{"read", "--wait", "--report", "line.CSV", "--count", "5", "--timeout", "30"}
            << "serials= ports= all=0 wait=1 report=line.CSV count=5 timeout=30 many=1";
        // Only one serial is named, yet many is 1, unlike in the row "one serial is one device":
        // --wait makes the difference.
        QTest::newRow("station for some serials")
            << QStringList{"apply", "--wait", "--serial", "FT1", "x.json"}
            << "serials=FT1 ports= all=0 wait=1 report= count=0 "
               "timeout=0 many=1";
        QTest::newRow("monitor report")
            << QStringList{"monitor", "--all", "--report", "m.jsonl"}
            << "serials= ports= all=1 wait=0 report=m.jsonl count=0 timeout=0 many=1";
        QTest::newRow("serial and all") << QStringList{"read", "--all", "--serial", "FT1"} << "schließen";
        QTest::newRow("empty serial") << QStringList{"read", "--serial", ""} << "Seriennummer";
        // --wait goes with --serial but not with --port, as the row for apply above and this one
        // show together.
        QTest::newRow("wait with port")
            << QStringList{"read", "--wait", "--port", "a"} << "--port passt nicht";
        QTest::newRow("wait and output") << QStringList{"read", "--wait", "--output", "x.json"} << "--output";
        // Whether --count needs --wait depends on the command: info refuses it without, monitor
        // takes it on its own in parse_data.
        QTest::newRow("count without wait")
            << QStringList{"info", "--all", "--count", "2"} << "nur mit --wait";
        QTest::newRow("timeout without wait")
            << QStringList{"info", "--all", "--timeout", "2"} << "nur mit --wait";
        QTest::newRow("report of no known kind")
            << QStringList{"info", "--all", "--report", "r.json"} << "„r.json“";
        QTest::newRow("no wait for list") << QStringList{"list", "--wait"} << "unbekannte Option";
        QTest::newRow("no wait for monitor") << QStringList{"monitor", "--wait"} << "unbekannte Option";
    }
    // There is no column for the kind. A row meant to be refused that parses after all fails at
    // the final comparison, because its fragment is no list of fields; a row meant to run that is
    // refused fails because the reason does not contain its fields.
    void parseFleetOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        const ParseOutcome outcome =
            clioptions::parse(QStringList{"veltrana-cli"} + args, commandtable::syntaxes());
        if (outcome.kind != ParseOutcome::Run) {
            QCOMPARE(int(outcome.kind), int(ParseOutcome::UsageError));
            QVERIFY2(outcome.text.contains(expected), qPrintable(outcome.text));
            return;
        }
        const CliOptions &o = outcome.options;
        // manyDevices() is computed from the other fields and printed with them, so each row ties
        // a selection to the answer it must give.
        const QString fields =
            QStringLiteral("serials=%1 ports=%2 all=%3 wait=%4 report=%5 count=%6 timeout=%7 "
                           "many=%8")
                .arg(o.serials.join(','), o.ports.join(','))
                .arg(o.all)
                .arg(o.wait)
                .arg(o.report)
                .arg(o.count)
                .arg(o.timeoutSeconds)
                .arg(o.manyDevices());
        QCOMPARE(fields, expected);
    }

    // Every command that works on devices names --serial in its synopsis; the commands with a per-device
    // job take reports and station mode, and only they.
    void deviceCommandsOffer()
    {
        // Goes through the real command table, so a new command is covered without a change here.
        // It needs the device selection in its synopsis unless its name is "list", and a job
        // decides what else its help must offer.
        for (const Command &row : commandtable::all()) {
            const QString help = clioptions::helpText(row.syntax.name, commandtable::syntaxes());
            const bool devices = row.syntax.name != QLatin1String("list");
            QCOMPARE(help.contains("(--port PORT... | --serial SN... | --all)"), devices);
            if (row.job) {
                QVERIFY2(help.contains("--report DATEI") && help.contains("--wait"), qPrintable(help));
            } else {
                // Only --wait is ruled out here, not --report, since monitor takes --report
                // without knowing --wait.
                QVERIFY2(!help.contains("--wait"), qPrintable(help));
            }
        }
    }

    void verbose_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("verbose");
        QTest::addColumn<QString>("expected"); // describe() for Run, a fragment of the text otherwise

        const int run = ParseOutcome::Run;
        // Shared by the rows that differ only in where --verbose stands, which shows that its
        // place changes nothing else in the options.
        const QString info = "info ports=a all=0 json=0 output= file= set= meter=0 count=0 timeout=0";
        QTest::newRow("not given") << QStringList{"info", "--port", "a"} << run << false << info;
        QTest::newRow("before the command")
            << QStringList{"--verbose", "info", "--port", "a"} << run << true << info;
        QTest::newRow("after the command")
            << QStringList{"info", "--verbose", "--port", "a"} << run << true << info;
        // Options are still recognised after the KEY=VALUE operands; --verbose must not be taken
        // for an assignment without "=".
        QTest::newRow("after the values of write")
            << QStringList{"write", "--port", "a", "channel=3", "--verbose"} << run << true
            << "write ports=a all=0 json=0 output= file= set=channel:3 meter=0 count=0 timeout=0";
        // The spelling with a single dash counts as the same option and is not split into single
        // letters.
        QTest::newRow("list") << QStringList{"list", "-verbose"} << run << true
                              << "list ports= all=0 json=0 output= file= set= meter=0 count=0 timeout=0";
        QTest::newRow("twice") << QStringList{"--verbose", "--verbose", "info", "--port", "a", "--verbose"}
                               << run << true << info;
        // The value for verbose in this row and the other refused or help rows is only a filler:
        // the test returns before it compares that column.
        QTest::newRow("no command after it")
            << QStringList{"--verbose"} << int(ParseOutcome::UsageError) << false << "Kein Befehl";
        QTest::newRow("before --help")
            << QStringList{"--verbose", "--help"} << int(ParseOutcome::Help) << false << "--verbose";
        // As a switch the option accepts no value, not even a sensible one. The reason comes from
        // the command, hence the "info:" in it.
        QTest::newRow("takes no value") << QStringList{"info", "--port", "a", "--verbose=1"}
                                        << int(ParseOutcome::UsageError) << false << "info:";
    }
    void verbose()
    {
        QFETCH(QStringList, args);
        QFETCH(int, kind);
        QFETCH(bool, verbose);
        QFETCH(QString, expected);
        const ParseOutcome outcome =
            clioptions::parse(QStringList{"veltrana-cli"} + args, commandtable::syntaxes());
        QCOMPARE(int(outcome.kind), kind);
        if (kind != ParseOutcome::Run) {
            QVERIFY2(outcome.text.contains(expected), qPrintable(outcome.text));
            return;
        }
        // describe() leaves verbose out, so it needs a comparison of its own.
        QCOMPARE(outcome.options.verbose, verbose);
        QCOMPARE(describe(outcome.options), expected);
    }

    // The man page is made from these: every command's help and the tool's name --verbose.
    void verboseInEveryHelp()
    {
        QStringList helps{QString()}; // the tool's own
        for (const CommandSyntax &syntax : commandtable::syntaxes())
            helps << syntax.name;
        for (const QString &command : helps) {
            const QString help = clioptions::helpText(command, commandtable::syntaxes());
            // The line break and the two blanks match an entry in the list of options, so a mere
            // mention of --verbose in running text is not enough.
            QVERIFY2(help.contains(QStringLiteral("\n  --verbose ")), qPrintable(help));
        }
    }

    // The parser knows commands only from the table it is given: a row alone makes a command, its operands
    // and options checked, its help written.
    void tableOfItsOwn()
    {
        // The fields are filled by position: name, kind of operands, the operand's placeholder,
        // the short line for the tool's help, the text of the command's own help, and the options.
        // The texts compared below show where each one ends up.
        const QList<CommandSyntax> table{{QStringLiteral("probe"),
                                          Operands::File,
                                          QStringLiteral("DATEI"),
                                          QStringLiteral("Probe"),
                                          QStringLiteral("Nur ein Test."),
                                          {clioptions::jsonOption()}}};
        // The row has no option for choosing devices, and so the line runs without --port or
        // --all, unlike read in the real table.
        const ParseOutcome ran = clioptions::parse({"veltrana-cli", "probe", "--json", "x.txt"}, table);
        QCOMPARE(int(ran.kind), int(ParseOutcome::Run));
        QCOMPARE(
            describe(ran.options),
            QStringLiteral("probe ports= all=0 json=1 output= file=x.txt set= meter=0 count=0 timeout=0"));
        // The reason is put together from the row, with the command's name in front and its
        // placeholder DATEI as what is missing.
        QCOMPARE(clioptions::parse({"veltrana-cli", "probe"}, table).text,
                 QStringLiteral("probe: bitte genau eine DATEI angeben."));
        // A command of the real table is unknown here, so no built-in list of names can be at work
        // beside the table that was passed.
        QCOMPARE(clioptions::parse({"veltrana-cli", "read", "--port", "a"}, table).kind,
                 ParseOutcome::UsageError);
        const QString help = clioptions::helpText(QStringLiteral("probe"), table);
        QVERIFY2(
            help.startsWith(QStringLiteral("Aufruf: veltrana-cli probe [--json] DATEI\n\nNur ein Test.\n")),
            qPrintable(help));
        QVERIFY2(clioptions::helpText(QString(), table).contains(QStringLiteral("\n  probe     Probe\n")),
                 qPrintable(help));
    }

    // Formats one telegram both ways. The flag at the end of format() picks a JSON object on one
    // line when true and readable text when false.
    void monitorJson()
    {
        ObisTelegram telegram;
        telegram.identification = QStringLiteral("TNV5Veltrana");
        // One value is a number with leading zeros and a unit, the other is no number and has no
        // unit, so both ways of writing a value into JSON are met.
        telegram.values = {{"3.0.0", "0000012.3456", "m3"}, {"0.0.0", "A12", ""}};
        const QDateTime time(QDate(2024, 5, 1), QTime(12, 0, 0, 250));
        const QByteArray line = monitorcommand::format(QStringLiteral("ttyUSB0"), time, telegram, true);
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1); // one object per line
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        QCOMPARE(object.value("port").toString(), QStringLiteral("ttyUSB0"));
        // Only the start is compared: the time is a local one, and the offset that follows depends
        // on the zone of the machine running the test.
        QVERIFY(object.value("time").toString().startsWith(QStringLiteral("2024-05-01T12:00:00.250")));
        const QJsonArray values = object.value("values").toArray();
        QCOMPARE(values.size(), 2);
        // In JSON the reading is a number, so the leading zeros of 0000012.3456 are gone. The text
        // form below keeps the digits as the telegram has them.
        QCOMPARE(values.at(0).toObject().value("value").toDouble(), 12.3456);
        QCOMPARE(values.at(0).toObject().value("unit").toString(), QStringLiteral("m3"));
        QCOMPARE(values.at(1).toObject().value("value").toString(), QStringLiteral("A12")); // not a number
        const QByteArray text = monitorcommand::format(QStringLiteral("ttyUSB0"), time, telegram, false);
        QVERIFY2(text.contains("ttyUSB0 /TNV5Veltrana\n") && text.contains("3.0.0    0000012.3456 m3\n"),
                 text.constData());
    }

    // monitor's options for the long run: a usable combination or the reason it is refused.
    void monitorOptions_data()
    {
        // Rows hold only what comes after "monitor --port a", so the choice of a device is valid
        // throughout and cannot be the reason for a refusal.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected"); // the fields for a run, else "!" and a fragment of the reason

        QTest::newRow("defaults")
            << QStringList{} << "output= daily=0 follow=0 mqtt= prefix=veltrana credentials= ca= queue=1000";
        QTest::newRow("service line")
            << QStringList{"--follow",
                           "--daily",
                           "--output",
                           "/var/lib/m/FT1.csv",
                           "--mqtt",
                           "mqtts://broker:8883",
                           "--mqtt-prefix",
                           "haus/gas",
                           "--mqtt-credentials",
                           "/etc/z",
                           "--mqtt-ca",
                           "/etc/ca.pem",
                           "--mqtt-queue",
                           "50"}
            << "output=/var/lib/m/FT1.csv daily=1 follow=1 mqtt=mqtts://broker:8883 prefix=haus/gas "
               "credentials=/etc/z ca=/etc/ca.pem queue=50";
        // The file's extension and the URL's scheme are matched without regard to case, and both
        // are passed on as typed.
        QTest::newRow("json lines, upper case")
            << QStringList{"--output", "LOG.JSONL", "--mqtt", "MQTT://h"}
            << "output=LOG.JSONL daily=0 follow=0 mqtt=MQTT://h prefix=veltrana "
               "credentials= ca= queue=1000";
        QTest::newRow("other extension") << QStringList{"--output", "log.txt"} << "!.csv oder .jsonl";
        // "csv" is a whole file name here, not an extension; the dot has to be there.
        QTest::newRow("no extension") << QStringList{"--output", "csv"} << "!.csv oder .jsonl";
        QTest::newRow("daily without file") << QStringList{"--daily"} << "!--daily braucht --output";
        QTest::newRow("http") << QStringList{"--mqtt", "http://h"} << "!--mqtt erwartet";
        QTest::newRow("credentials in the url")
            << QStringList{"--mqtt", "mqtt://u:geheim@h"} << "!--mqtt erwartet";
        QTest::newRow("path in the url") << QStringList{"--mqtt", "mqtt://h/x"} << "!--mqtt erwartet";
        // The port has six digits, one more than the highest possible port, 65535.
        QTest::newRow("port too long") << QStringList{"--mqtt", "mqtt://h:123456"} << "!--mqtt erwartet";
        QTest::newRow("prefix without mqtt")
            << QStringList{"--mqtt-prefix", "x"} << "!--mqtt-prefix braucht --mqtt";
        QTest::newRow("credentials without mqtt")
            << QStringList{"--mqtt-credentials", "f"} << "!--mqtt-credentials braucht --mqtt";
        // "#" is a wildcard in MQTT, allowed when subscribing but not in a topic that is published
        // to. A slash inside the prefix is fine, as haus/gas shows, but not at its end.
        QTest::newRow("wildcard prefix")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-prefix", "a/#"} << "!Themenanfang";
        QTest::newRow("prefix ending in /")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-prefix", "a/"} << "!Themenanfang";
        QTest::newRow("queue 0") << QStringList{"--mqtt", "mqtt://h", "--mqtt-queue", "0"} << "!--mqtt-queue";
    }

    void monitorOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        const ParseOutcome outcome = clioptions::parse(
            QStringList{"veltrana-cli", "monitor", "--port", "a"} + args, commandtable::syntaxes());
        // The "!" only marks a row that must be refused; mid(1) takes it off before the rest is
        // looked for in the reason.
        if (expected.startsWith('!')) {
            QCOMPARE(int(outcome.kind), int(ParseOutcome::UsageError));
            QVERIFY2(outcome.text.startsWith("monitor: ") && outcome.text.contains(expected.mid(1)),
                     qPrintable(outcome.text));
            // A reason may end up on a screen or in a log, so it must not repeat a password from
            // the URL. The word occurs in one row only, but checking it for all refusals costs
            // nothing.
            QVERIFY(!outcome.text.contains("geheim"));
            return;
        }
        QCOMPARE(int(outcome.kind), int(ParseOutcome::Run));
        const CliOptions &o = outcome.options;
        QCOMPARE(
            QStringLiteral("output=%1 daily=%2 follow=%3 mqtt=%4 prefix=%5 credentials=%6 ca=%7 queue=%8")
                .arg(o.output)
                .arg(o.daily)
                .arg(o.follow)
                .arg(o.mqttUrl, o.mqttPrefix, o.mqttCredentials, o.mqttCa)
                .arg(o.mqttQueue),
            expected);
    }

    // The third column holds the expected JSON value with its type, so a number that was stored as
    // a string would not match. Text that is no proper number makes the readout fail and does not
    // turn into 0.
    void readoutValues_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QJsonValue>("json"); // null: the readout fails
        QTest::newRow("channel") << "channel"
                                 << "4" << QJsonValue(4);
        QTest::newRow("meter reading") << "meter_reading"
                                       << "1234.5678" << QJsonValue(1234.5678);
        QTest::newRow("flow") << "flow"
                              << "0.25" << QJsonValue(0.25);
        QTest::newRow("empty") << "address"
                               << "" << QJsonValue();
        QTest::newRow("word") << "tx_power"
                              << "abc" << QJsonValue();
        QTest::newRow("decimal where an integer belongs") << "protocol"
                                                          << "1.5" << QJsonValue();
    }
    void readoutValues()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(QJsonValue, json);
        QJsonObject object;
        QString error;
        const bool ok = readoutjson::valuesToJson({{key, text}}, &object, &error);
        // The null value stands for a failure, so the expected result follows from the column and
        // needs no second one. On failure the reason has to begin with the key, which tells which
        // of a device's values was unusable.
        QCOMPARE(ok, !json.isNull());
        if (ok)
            QCOMPARE(object.value(key), json);
        else
            QVERIFY2(error.startsWith(key), qPrintable(error));
    }

    // What XML 1.0 cannot carry becomes U+FFFD, one for each character; whatever it can stays, characters
    // beyond the 16-bit plane (two UTF-16 units) included.
    void xmlText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("safe"); // '#' stands for U+FFFD
        QTest::newRow("plain, umlauts")
            << QStringLiteral("Zählerstand 1.05W") << QStringLiteral("Zählerstand 1.05W");
        QTest::newRow("tab and line ends stay") << QStringLiteral("a\tb\r\nc") << QStringLiteral("a\tb\r\nc");
        // The literal is split because a hex escape takes in every hex digit that follows: "\x01"
        // and "1.0" written together would be read as \x011. The character 0x7F stays, as XML 1.0
        // allows it although it is a control character.
        QTest::newRow("control characters") << QStringLiteral("\x01"
                                                              "1.0\x1b"
                                                              "5\x7f")
                                            << QStringLiteral("#1.0#5\x7f");
        // Built from QChar(0) because a plain C string would end at the NUL, leaving nothing to
        // test.
        QTest::newRow("NUL") << QString(QChar(0)) + "x" << QStringLiteral("#x");
        // These four bytes are U+1F525, in UTF-16 the pair D83D DD25. Together they must survive,
        // while the next two rows take each half alone and expect one replacement for it.
        QTest::newRow("a pair of surrogates")
            << QString::fromUtf8("\xf0\x9f\x94\xa5") << QString::fromUtf8("\xf0\x9f\x94\xa5");
        QTest::newRow("a lone high surrogate") << QString(QChar(0xD83D)) + "a" << QStringLiteral("#a");
        QTest::newRow("a lone low surrogate at the end")
            << "a" + QString(QChar(0xDD25)) << QStringLiteral("a#");
        QTest::newRow("non-characters FFFE and FFFF")
            << QString(QChar(0xFFFE)) + QChar(0xFFFF) << QStringLiteral("##");
    }
    void xmlText()
    {
        QFETCH(QString, text);
        QFETCH(QString, safe);
        // Every "#" in the expected text becomes U+FFFD, so no row can use a real "#" in its text.
        QCOMPARE(ReportFile::xmlText(text), QString(safe).replace('#', QChar(QChar::ReplacementCharacter)));
    }

    // Every time in a file names one moment: written in the zone's local time with the offset the zone has at
    // that moment (whatever the time was given in), and read back it is the same instant. Each case runs in a
    // zone of its own, so that the offsets show whatever the machine's zone.
    void isoTimes_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("time"); // a local time is taken as the wall time in `zone`
        QTest::addColumn<bool>("milliseconds");
        QTest::addColumn<QString>("text");
        const QByteArray berlin("Europe/Berlin");
        // 20:30:00.125 UTC in December, used by several rows: 21:30 in Berlin at +01:00 and 15:30
        // in New York at -05:00. The milliseconds are not zero, so it shows whether they are
        // written or dropped.
        const QDateTime utc(QDate(2026, 12, 16), QTime(20, 30, 0, 125), Qt::UTC);
        QTest::newRow("UTC, seconds") << berlin << utc << false << "2026-12-16T21:30:00+01:00";
        QTest::newRow("UTC, milliseconds") << berlin << utc << true << "2026-12-16T21:30:00.125+01:00";
        // The offset is 19800 s, or +05:30, where the clock already reads 02:00 on the 17th. The
        // text must still show Berlin's time on the 16th.
        QTest::newRow("fixed offset")
            << berlin << utc.toOffsetFromUtc(5 * 3600 + 1800) << true << "2026-12-16T21:30:00.125+01:00";
        // July gives +02:00 where the winter rows give +01:00, so the offset has to be that of the
        // date written and not today's. The 7 ms are padded to .007.
        QTest::newRow("local summer time") << berlin << QDateTime(QDate(2026, 7, 1), QTime(12, 0, 0, 7))
                                           << true << "2026-07-01T12:00:00.007+02:00";
        // With 999 ms the seconds must be cut, not rounded; rounding would write 00:00:01.
        QTest::newRow("local winter time") << berlin << QDateTime(QDate(2026, 1, 1), QTime(0, 0, 0, 999))
                                           << false << "2026-01-01T00:00:00+01:00";
        QTest::newRow("UTC in the summer") << berlin << QDateTime(QDate(2026, 7, 1), QTime(10, 0), Qt::UTC)
                                           << false << "2026-07-01T12:00:00+02:00";
        QTest::newRow("west of Greenwich")
            << QByteArray("America/New_York") << utc << false << "2026-12-16T15:30:00-05:00";
        // An offset of zero is written as "Z", not as +00:00.
        QTest::newRow("a zone without offset")
            << QByteArray("UTC") << utc << true << "2026-12-16T20:30:00.125Z";
    }
    void isoTimes()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, time);
        QFETCH(bool, milliseconds);
        QFETCH(QString, text);
        // Has to come before the first conversion and to live until the end of the slot, since
        // both the writing and the comparison of instants below depend on the zone.
        const ScopedEnv tz("TZ", zone);
        // The table was built before TZ was set, so a local time in it may already be tied to the
        // machine's own zone. Building it again from its date and time makes it the wall time of
        // the row's zone. Times in UTC or with a fixed offset name their instant themselves and
        // stay as they are.
        if (time.timeSpec() == Qt::LocalTime)
            time = QDateTime(time.date(), time.time());
        const QString written = isotime::text(time, milliseconds ? isotime::Precision::Milliseconds
                                                                 : isotime::Precision::Seconds);
        QCOMPARE(written, text);
        const QDateTime back = QDateTime::fromString(written, Qt::ISODateWithMs);
        QVERIFY2(back.isValid(), qPrintable(written));
        // Text written to the second has lost the fraction, such as the 125 ms above, so only
        // whole seconds can be compared then.
        if (milliseconds)
            QCOMPARE(back.toMSecsSinceEpoch(), time.toMSecsSinceEpoch());
        else
            QCOMPARE(back.toSecsSinceEpoch(), time.toSecsSinceEpoch());
    }

    // Builds one successful and one failed result by hand and checks what is made of them: JSON,
    // exit code, summary and error line. The failed one leaves ok unset, so the test also depends
    // on a new DeviceResult counting as not successful.
    void output()
    {
        DeviceResult good;
        good.port = QStringLiteral("ttyUSB1");
        good.ok = true;
        good.json.insert(QStringLiteral("channel"), 4);
        DeviceResult bad;
        bad.port = QStringLiteral("ttyUSB2");
        bad.error = QStringLiteral("Keine Verbindung zur Veltrana!");

        // With false the single result is a bare object, the port standing beside the device's own
        // values at the top level. A successful device has no "error" at all, so its presence can
        // be used to tell the two apart.
        const QJsonObject one = QJsonDocument::fromJson(clioutput::json({good}, false)).object();
        QCOMPARE(one.value("port").toString(), good.port);
        QCOMPARE(one.value("channel").toInt(), 4);
        QVERIFY(!one.contains("error"));
        // With true the results come as an array in the order given. The failed device keeps its
        // place and carries its port and the reason instead of values.
        const QJsonArray many = QJsonDocument::fromJson(clioutput::json({good, bad}, true)).array();
        QCOMPARE(many.size(), 2);
        QCOMPARE(many.at(1).toObject().value("error").toString(), bad.error);
        QCOMPARE(many.at(1).toObject().value("port").toString(), bad.port);
        // --all with one device found still answers with an array.
        QVERIFY(QJsonDocument::fromJson(clioutput::json({good}, true)).isArray());

        QCOMPARE(clioutput::exitCode({good}), 0);
        // One failure among several is enough for exit code 1, even though the other device
        // succeeded.
        QCOMPARE(clioutput::exitCode({good, bad}), 1);
        // Counts the successes against all devices, 1 of 2 here, and names only the ports that
        // failed.
        QCOMPARE(clioutput::summaryLine({good, bad}),
                 QStringLiteral("1 von 2 Geräten erfolgreich. Fehlgeschlagen: ttyUSB2."));
        // A line break in a reason becomes a blank, so that each error stays on one line behind
        // its port.
        QCOMPARE(clioutput::errorLine(bad.port, QStringLiteral("a\nb")), QStringLiteral("ttyUSB2: a b"));
    }
};

// Starts the tests with a QCoreApplication, so they run without a display. The .moc include after
// it is needed because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCliParts)
#include "tst_cli_parts.moc"
