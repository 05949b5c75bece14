// veltrana-cli serving many devices: selection by adapter serial number and by device path, report files that
// grow run after run, and station mode serving devices as they are plugged in.
// tty names: ttyUSB240-259.
#include "clirig.h"
#include "fwtestsupport.h"
#include "waitfor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <csignal>

namespace {

SimDevice::State wDevice()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    state.address = 17;
    state.channel = 4;
    return state;
}

// RFC 4180: fields separated by commas, records by CRLF; a quoted field may hold commas, CRLF and doubled
// quotes. Fails the parse (empty result, *ok false) on a stray quote.
QList<QStringList> parseCsv(const QByteArray &bytes, bool *ok)
{
    const QString text = QString::fromUtf8(bytes);
    const auto next = [&text](int i) { return i + 1 < text.size() ? text.at(i + 1) : QChar(); };
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    bool wasQuoted = false;
    *ok = true;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == '"' && next(i) == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            if (!field.isEmpty() || wasQuoted)
                *ok = false;
            quoted = wasQuoted = true;
        } else if (c == ',') {
            record << field;
            field.clear();
            wasQuoted = false;
        } else if (c == '\r' && next(i) == '\n') {
            record << field;
            records << record;
            record.clear();
            field.clear();
            wasQuoted = false;
            ++i;
        } else if (c == '\n' || c == '\r' || wasQuoted) {
            *ok = false; // a bare line break, or text after a closing quote
        } else {
            field += c;
        }
    }
    if (quoted || !field.isEmpty() || !record.isEmpty())
        *ok = false; // the last record lacks its CRLF
    return records;
}

// The report's records as field maps, whatever the format (a JUnit file has its own checks below).
QList<QVariantMap> records(const QString &path)
{
    QList<QVariantMap> list;
    const QByteArray bytes = fileBytes(path);
    if (path.endsWith(".csv")) {
        bool ok = false;
        const QList<QStringList> rows = parseCsv(bytes, &ok);
        if (!ok || rows.isEmpty())
            return {};
        const QStringList header = rows.first();
        for (const QStringList &row : rows.mid(1)) {
            if (row == header || row.size() != header.size())
                return {}; // a second header or a torn record
            QVariantMap map;
            for (int i = 0; i < header.size(); ++i)
                map.insert(header.at(i), row.at(i));
            list << map;
        }
    } else {
        for (const QByteArray &line : bytes.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            if (!document.isObject())
                return {};
            QVariantMap map = document.object().toVariantMap();
            map.insert("changes", document.object().value("changes").toVariant().toStringList().join("; "));
            map.insert("duration_ms", QString::number(document.object().value("duration_ms").toInt()));
            list << map;
        }
    }
    return list;
}

struct JUnitCase
{
    QString name;
    QString failure; // the failure element's text; empty when the case passed
};
struct JUnitSuite
{
    QXmlStreamAttributes attributes;
    QList<JUnitCase> cases;
};

// Parses a JUnit report; *error says why it is not well-formed or not JUnit.
QList<JUnitSuite> parseJUnit(const QByteArray &bytes, QString *error)
{
    QList<JUnitSuite> suites;
    QXmlStreamReader xml(bytes);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("testsuites")) {
        *error = "no <testsuites> root";
        return {};
    }
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("testsuite")) {
            *error = "unexpected " + xml.name().toString();
            return {};
        }
        JUnitSuite suite;
        suite.attributes = xml.attributes();
        while (xml.readNextStartElement()) {
            JUnitCase testcase;
            testcase.name = xml.attributes().value("name").toString();
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("failure"))
                    testcase.failure = xml.readElementText();
                else
                    xml.skipCurrentElement();
            }
            suite.cases << testcase;
        }
        suites << suite;
    }
    xml.readNext();
    while (!xml.atEnd() && !xml.hasError())
        xml.readNext();
    if (xml.hasError())
        *error = xml.errorString();
    return suites;
}

// Waits until the report holds `count` records (the tool writes each as its device ends).
bool waitForRecords(const QString &path, int count, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (records(path).size() < count && clock.elapsed() < limitMs)
        QThread::msleep(50);
    return records(path).size() >= count;
}

} // namespace

class TestCliFleet : public QObject
{
    Q_OBJECT

private slots:
    // --serial picks devices whatever port they got; each result and error line carries the serial number.
    void selectionBySerial()
    {
        CliRig rig;
        SimDevice *first = rig.plugDevice(QStringLiteral("ttyUSB240"), wDevice());
        SimDevice *second = rig.plugDevice(QStringLiteral("ttyUSB241"), wDevice());
        QVERIFY(first && second);

        const CliRig::Run one = CliRig::run({"info", "--serial", serialOf("ttyUSB241"), "--json"});
        QVERIFY2(one.exitCode == 0, one.err.constData());
        const QJsonObject object = QJsonDocument::fromJson(one.out).object();
        QCOMPARE(object.value("port").toString(), QStringLiteral("ttyUSB241"));
        QCOMPARE(object.value("serial").toString(), serialOf("ttyUSB241"));
        QCOMPARE(object.value("firmware").toString(), QStringLiteral("1.05"));
        QVERIFY(first->frames().isEmpty());

        // Both, and the second one failing: its error line names port and serial number.
        second->setSilent(true);
        const CliRig::Run both = CliRig::run(
            {"read", "--serial", serialOf("ttyUSB240"), "--serial", serialOf("ttyUSB241"), "--json"});
        QCOMPARE(both.exitCode, 1);
        QCOMPARE(
            both.errLines(),
            QStringList{
                QStringLiteral("ttyUSB241 (%1): Keine Verbindung zur Veltrana!").arg(serialOf("ttyUSB241"))});
        const QJsonArray array = QJsonDocument::fromJson(both.out).array();
        QCOMPARE(array.size(), 2);
        QCOMPARE(array.at(0).toObject().value("serial").toString(), serialOf("ttyUSB240"));
        QCOMPARE(array.at(0).toObject().value("channel").toInt(), 4);
        QCOMPARE(array.at(1).toObject().value("serial").toString(), serialOf("ttyUSB241"));

        // list names the serial number under both keys.
        const CliRig::Run list = CliRig::run({"list", "--json"});
        QCOMPARE(list.exitCode, 0);
        for (const QJsonValue &entry : QJsonDocument::fromJson(list.out).array()) {
            QCOMPARE(entry.toObject().value("serial").toString(),
                     entry.toObject().value("serial_number").toString());
            QVERIFY(entry.toObject().value("serial").toString().startsWith("FT0002"));
        }
    }

    // Bad selections and unwritable files end with exit 2 before any device hears a byte.
    void badInputTouchesNothing_data()
    {
        QTest::addColumn<QStringList>("args"); // DIR stands for a fresh temporary folder
        QTest::addColumn<QString>("named");    // a fragment of the one error line
        QTest::newRow("unknown serial beside a known one")
            << QStringList{"read", "--serial", serialOf("ttyUSB242"), "--serial", "FT999999"} << "FT999999";
        QTest::newRow("unknown serial on write")
            << QStringList{"write", "--serial", "NOPE", "address=3"} << "NOPE";
        QTest::newRow("path that is no serial port")
            << QStringList{"info", "--port", "DIR/plain.txt"} << "DIR/plain.txt";
        QTest::newRow("path to nothing")
            << QStringList{"info", "--port", "/dev/veltrana/FT000000"} << "/dev/veltrana/FT000000";
        QTest::newRow("report into a missing folder")
            << QStringList{"read", "--port", "ttyUSB242", "--report", "DIR/no/such/r.csv"} << "DIR/no/such";
        QTest::newRow("report is a folder")
            << QStringList{"info", "--port", "ttyUSB242", "--report", "DIR/folder.xml"} << "Ordner";
        QTest::newRow("report of another kind")
            << QStringList{"info", "--port", "ttyUSB242", "--report", "DIR/r.txt"} << ".jsonl";
        QTest::newRow("XML that is no JUnit report to extend")
            << QStringList{"info", "--port", "ttyUSB242", "--report", "DIR/plain.xml"} << "</testsuites>";
        QTest::newRow("read --output into a missing folder")
            << QStringList{"read", "--port", "ttyUSB242", "--output", "DIR/missing/site.json"} << "missing";
        QTest::newRow("--wait with --port")
            << QStringList{"read", "--wait", "--port", "ttyUSB242"} << "--wait";
        QTest::newRow("--count without --wait")
            << QStringList{"read", "--port", "ttyUSB242", "--count", "2"} << "--wait";
    }
    void badInputTouchesNothing()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, named);
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB242"), wDevice());
        QVERIFY(sim);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("folder.xml"));
        QVERIFY(fwtest::writeFile(dir.filePath("plain.txt"), "not a port\n").size() > 0);
        QVERIFY(fwtest::writeFile(dir.filePath("plain.xml"), "<notes/>\n").size() > 0);
        for (QString &arg : args)
            arg.replace("DIR", dir.path());
        named.replace("DIR", dir.path());

        const CliRig::Run run = CliRig::run(args);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.contains(named.toUtf8()), run.err.constData());
        QVERIFY(!QFileInfo::exists(dir.filePath("missing/site.json")));
        QCOMPARE(fileBytes(dir.filePath("plain.xml")), QByteArray("<notes/>\n")); // left as it was
        QThread::msleep(200);
        QVERIFY(sim->frames().isEmpty());
    }

    // Without the D2XX layer no adapter can be told a Veltrana: selection by serial number and station mode
    // are set-up errors, named as such.
    void withoutD2xxLayer()
    {
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB249"), wDevice());
        QVERIFY(sim);
        QTemporaryDir dir;
        const QString lonely = dir.filePath(QStringLiteral("veltrana-cli"));
        QVERIFY(QFile::copy(CliRig::tool(), lonely));
        for (const QStringList &args : {QStringList{"info", "--serial", serialOf("ttyUSB249")},
                                        QStringList{"read", "--wait", "--timeout", "5"}}) {
            const CliRig::Run run = CliRig::run(args, 30000, lonely);
            QCOMPARE(run.exitCode, 2);
            QVERIFY2(run.err.contains("ftd2xx"), run.err.constData());
        }
        QVERIFY(sim->frames().isEmpty());
    }

    // --port takes the device's path and links to it, as /dev/serial/by-id and /dev/veltrana are.
    void portByPath_data()
    {
        QTest::addColumn<QString>("given"); // LINK: a link to /dev/ttyUSB243, LINK2: a link to that link
        QTest::newRow("device path") << "/dev/ttyUSB243";
        QTest::newRow("link") << "LINK";
        QTest::newRow("link to a link") << "LINK2";
    }
    void portByPath()
    {
        QFETCH(QString, given);
        CliRig rig;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB243"), wDevice()));
        QTemporaryDir dir;
        QVERIFY(QFile::link("/dev/ttyUSB243", dir.filePath("link")));
        QVERIFY(QFile::link(dir.filePath("link"), dir.filePath("link2")));
        given.replace("LINK2", dir.filePath("link2")).replace("LINK", dir.filePath("link"));

        const CliRig::Run run = CliRig::run({"info", "--port", given, "--json"});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QJsonObject object = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(object.value("port").toString(), QStringLiteral("ttyUSB243"));
        QCOMPARE(object.value("serial").toString(), serialOf("ttyUSB243"));
    }

    // A record per device in each format, appended as devices end; a second run extends the file.
    void reportsGrow_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("CSV") << "site.csv";
        QTest::newRow("JSON lines") << "site.jsonl";
    }
    void reportsGrow()
    {
        QFETCH(QString, name);
        CliRig rig;
        SimDevice *good = rig.plugDevice(QStringLiteral("ttyUSB244"), wDevice());
        SimDevice *silent = rig.plugDevice(QStringLiteral("ttyUSB245"), wDevice());
        QVERIFY(good && silent);
        silent->setSilent(true);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);

        // A port name with a comma and a quote (no such port: it fails at once) is a field a naive CSV writer
        // would tear apart.
        const QString oddPort = QStringLiteral("no,such\"port");
        // To the second, as the record gives it.
        const QDateTime calledAt = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
        const CliRig::Run write =
            CliRig::run({"write", "--port", "ttyUSB244", "--port", "ttyUSB245", "--port", oddPort,
                         "address=9", "channel=3", "--report", path});
        const QDateTime endedAt = QDateTime::currentDateTime();
        QCOMPARE(write.exitCode, 1);
        QList<QVariantMap> list = records(path);
        QCOMPARE(list.size(), 3);
        QStringList fields = list.first().keys();
        std::sort(fields.begin(), fields.end());
        QStringList expected{
            "time",           "host",   "command", "port",        "serial",  "variant", "firmware_before",
            "firmware_after", "result", "error",   "duration_ms", "changes", "backup"};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(fields, expected);
        if (name.endsWith(".csv")) // the header row, in its order, once
            QVERIFY(fileBytes(path).startsWith("time,host,command,port,serial,variant,firmware_before,"
                                               "firmware_after,result,error,duration_ms,changes,backup\r\n"));
        QMap<QString, QVariantMap> byPort;
        for (const QVariantMap &record : list)
            byPort.insert(record.value("port").toString(), record);
        QCOMPARE(byPort.keys(), (QStringList{"no,such\"port", "ttyUSB244", "ttyUSB245"}));
        // Records stand in the order the devices ended: the silent one takes longest to give up.
        QCOMPARE(list.last().value("port").toString(), QStringLiteral("ttyUSB245"));
        const QVariantMap ok = byPort.value("ttyUSB244"), failed = byPort.value("ttyUSB245");
        QCOMPARE(ok.value("serial").toString(), serialOf("ttyUSB244"));
        QCOMPARE(ok.value("command").toString(), QStringLiteral("write"));
        QCOMPARE(ok.value("result").toString(), QStringLiteral("ok"));
        QCOMPARE(ok.value("variant").toString(), QStringLiteral("W"));
        QCOMPARE(ok.value("firmware_before").toString(), QStringLiteral("1.05"));
        QCOMPARE(ok.value("changes").toString(), QStringLiteral("address=9; channel=3"));
        QCOMPARE(ok.value("error").toString(), QString());
        QVERIFY(ok.value("host").toString().size() > 0);
        const QDateTime time = QDateTime::fromString(ok.value("time").toString(), Qt::ISODate);
        QVERIFY2(time.isValid() && time.timeSpec() != Qt::LocalTime, qPrintable(ok.value("time").toString()));
        QVERIFY2(time >= calledAt && time <= endedAt, qPrintable(ok.value("time").toString()));
        QCOMPARE(failed.value("serial").toString(), serialOf("ttyUSB245"));
        QCOMPARE(failed.value("result").toString(), QStringLiteral("failed"));
        QCOMPARE(failed.value("error").toString(), QStringLiteral("Keine Verbindung zur Veltrana!"));
        QCOMPARE(failed.value("variant").toString(), QString());
        QVERIFY(failed.value("duration_ms").toLongLong() > ok.value("duration_ms").toLongLong());
        const QVariantMap odd = byPort.value(oddPort);
        QCOMPARE(odd.value("result").toString(), QStringLiteral("failed"));
        QVERIFY2(odd.value("error").toString().startsWith("COM-Port konnte nicht geöffnet werden."),
                 qPrintable(odd.value("error").toString()));

        // A second run is appended; what the first wrote stays.
        const CliRig::Run read = CliRig::run({"read", "--serial", serialOf("ttyUSB244"), "--report", path});
        QVERIFY2(read.exitCode == 0, read.err.constData());
        const QList<QVariantMap> grown = records(path);
        QCOMPARE(grown.size(), 4);
        QCOMPARE(grown.mid(0, 3), list);
        QCOMPARE(grown.at(3).value("command").toString(), QStringLiteral("read"));
        QCOMPARE(grown.at(3).value("port").toString(), QStringLiteral("ttyUSB244"));
        QCOMPARE(grown.at(3).value("changes").toString(), QString());
    }

    // JUnit: a testsuite per run with its counts, a testcase per device named after serial and port, the
    // error in a failure element; checked by an XML parser after each run.
    void junitReport()
    {
        CliRig rig;
        SimDevice *good = rig.plugDevice(QStringLiteral("ttyUSB246"), wDevice());
        SimDevice *silent = rig.plugDevice(QStringLiteral("ttyUSB247"), wDevice());
        QVERIFY(good && silent);
        silent->setSilent(true);
        QTemporaryDir dir;
        const QString path = dir.filePath("line & station.xml");

        QCOMPARE(
            CliRig::run({"info", "--port", "ttyUSB246", "--port", "ttyUSB247", "--report", path}).exitCode,
            1);
        silent->setSilent(false);
        QCOMPARE(CliRig::run({"info", "--all", "--report", path}).exitCode, 0);

        QString error;
        const QList<JUnitSuite> suites = parseJUnit(fileBytes(path), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(suites.size(), 2);
        const QStringList failures{"1", "0"};
        for (int i = 0; i < 2; ++i) {
            const QXmlStreamAttributes &attributes = suites.at(i).attributes;
            QCOMPARE(attributes.value("tests").toString(), QStringLiteral("2"));
            QCOMPARE(attributes.value("failures").toString(), failures.at(i));
            QVERIFY(!attributes.value("hostname").isEmpty());
            QVERIFY(QDateTime::fromString(attributes.value("timestamp").toString(), Qt::ISODate).isValid());
            bool number = false;
            QVERIFY(attributes.value("time").toString().toDouble(&number) >= 0 && number);
        }
        const QList<JUnitCase> first = suites.first().cases;
        QCOMPARE(first.size(), 2);
        QStringList names{first.at(0).name, first.at(1).name};
        std::sort(names.begin(), names.end());
        QCOMPARE(names, (QStringList{serialOf("ttyUSB246") + " (ttyUSB246)",
                                     serialOf("ttyUSB247") + " (ttyUSB247)"}));
        for (const JUnitCase &testcase : first) {
            if (testcase.name.contains("ttyUSB247"))
                QCOMPARE(testcase.failure, QStringLiteral("Keine Verbindung zur Veltrana!"));
            else
                QCOMPARE(testcase.failure, QString());
        }
        for (const JUnitCase &testcase : suites.at(1).cases)
            QCOMPARE(testcase.failure, QString());
    }

    // monitor chooses its device by serial number too (a service unit names the adapter, not the port), and
    // its report has the device's record.
    void monitorBySerial()
    {
        CliRig rig;
        SimDevice::State state;
        state.protocol = 2; // sends telegrams by itself
        QVERIFY(rig.bench().plugBurst({"ttyUSB258", "ttyUSB259"}, state));
        QTemporaryDir dir;
        const QString report = dir.filePath("monitor.jsonl");
        const CliRig::Run run = CliRig::run(
            {"monitor", "--serial", serialOf("ttyUSB259"), "--count", "1", "--json", "--report", report},
            30000);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(lines.first()).object().value("port").toString(),
                 QStringLiteral("ttyUSB259"));
        const QList<QVariantMap> list = records(report);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().value("command").toString(), QStringLiteral("monitor"));
        QCOMPARE(list.first().value("port").toString(), QStringLiteral("ttyUSB259"));
        QCOMPARE(list.first().value("serial").toString(), serialOf("ttyUSB259"));
        QCOMPARE(list.first().value("result").toString(), QStringLiteral("ok"));
    }

    // An apply file may name its devices by adapter serial number: the entry follows the device to any port.
    void applyBySerial()
    {
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB248"), wDevice());
        QVERIFY(sim);
        QTemporaryDir dir;
        const QString file =
            fwtest::writeFile(dir.filePath("site.json"),
                              QStringLiteral(R"([{"port": "ttyUSB248", "serial": "FT000001", "channel": 2},
                               {"port": "ttyUSB0", "serial": "%1", "channel": 7}])")
                                  .arg(serialOf("ttyUSB248"))
                                  .toUtf8());
        const CliRig::Run run = CliRig::run({"apply", "--port", "ttyUSB248", file});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(sim->state().channel, 7);
        QVERIFY2(run.out.contains("channel: 4 -> 7"), run.out.constData());
    }

    // Station mode: devices present at the start, one plugged later and two at once are each served once;
    // --count ends the run, the report has one record per device.
    void stationServesPlugIns()
    {
        CliRig rig;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB250"), wDevice()));
        QTemporaryDir dir;
        const QString report = dir.filePath("station.jsonl");
        QProcess process;
        CliRig::start(process, {"read", "--wait", "--count", "4", "--report", report});
        QVERIFY(process.waitForStarted());
        QVERIFY(waitForRecords(report, 1, 15000));
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB251"), wDevice()));
        QVERIFY(waitForRecords(report, 2, 15000));
        QVERIFY(rig.bench().plugBurst({"ttyUSB252", "ttyUSB253"}, wDevice()));
        const CliRig::Run run = CliRig::finish(process, 30000);
        QVERIFY2(run.exitCode == 0, run.err.constData());

        QStringList served;
        for (const QVariantMap &record : records(report)) {
            QCOMPARE(record.value("result").toString(), QStringLiteral("ok"));
            served << record.value("serial").toString();
        }
        std::sort(served.begin(), served.end());
        QCOMPARE(served, (QStringList{serialOf("ttyUSB250"), serialOf("ttyUSB251"), serialOf("ttyUSB252"),
                                      serialOf("ttyUSB253")}));
        const QString out = QString::fromUtf8(run.out);
        for (const QString &tty : QStringList{"ttyUSB250", "ttyUSB251", "ttyUSB252", "ttyUSB253"}) {
            const QString name = QStringLiteral("%1 (%2)").arg(tty, serialOf(tty));
            QCOMPARE(out.count(name + ": gestartet\n"), 1);
            QCOMPARE(out.count(QRegularExpression(QRegularExpression::escape(name) +
                                                  ": fertig, erfolgreich \\(\\d+ ms\\)\n")),
                     1);
        }
        QVERIFY2(out.endsWith("4 von 4 Geräten erfolgreich.\n"), qPrintable(out));
    }

    // --timeout ends a station that stays idle; a device stays served once while it stays plugged, and is
    // served again when it is plugged in again. One failed device makes the exit status 1.
    void stationTimeoutAndReplug()
    {
        CliRig rig;
        SimDevice *dead = rig.plugDevice(QStringLiteral("ttyUSB254"), wDevice());
        QVERIFY(dead && rig.plugDevice(QStringLiteral("ttyUSB255"), wDevice()));
        dead->setSilent(true);
        QTemporaryDir dir;
        const QString report = dir.filePath("station.csv");
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        // Every listing of a station reads the test bed's USB device folder (the D2XX layer does, once per
        // listing while an FTDI adapter is plugged).
        fwtest::OpenWatch listings(rig.bench().testbed().sysfsRoot() +
                                   QStringLiteral("/sys/bus/usb/devices"));
        QVERIFY(listings.isValid());
        CliRig::start(process, {"info", "--wait", "--timeout", "2", "--json", "--report", report});
        QVERIFY(process.waitForStarted());
        QVERIFY(waitForRecords(report, 2, 20000));
        QVERIFY(rig.bench().unplug(QStringLiteral("ttyUSB255")));
        // The tool sees it gone: a listing reads the USB folder after it has listed the ports, so the one
        // that reads it the second time after the unplug listed them without this adapter.
        listings.opensOf(QString());
        int listed = 0;
        QVERIFY(waitFor([&] { return (listed += listings.opensOf(QString())) >= 2; }, 20000));
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB255"), wDevice()));
        const CliRig::Run run = CliRig::finish(process, 30000);
        QCOMPARE(run.exitCode, 1);

        const QList<QVariantMap> list = records(report);
        QStringList results;
        for (const QVariantMap &record : list)
            results << record.value("serial").toString() + " " + record.value("result").toString();
        std::sort(results.begin(), results.end());
        QCOMPARE(results, (QStringList{serialOf("ttyUSB254") + " failed", serialOf("ttyUSB255") + " ok",
                                       serialOf("ttyUSB255") + " ok"}));
        // With --json standard output holds one object per device served, nothing else.
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        for (const QByteArray &line : lines)
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
        QVERIFY2(run.err.contains(QStringLiteral("ttyUSB254 (%1): Keine Verbindung zur Veltrana!")
                                      .arg(serialOf("ttyUSB254"))
                                      .toUtf8()),
                 run.err.constData());
        QVERIFY2(run.err.contains("2 von 3 Geräten erfolgreich."), run.err.constData());
    }

    // A station that saw no device ends after its --timeout with nothing failed, and its JUnit report is a
    // whole document with an empty suite for the run.
    void stationWithoutDevices()
    {
        CliRig rig;
        QTemporaryDir dir;
        const QString report = dir.filePath("idle.xml");
        const CliRig::Run run = CliRig::run({"info", "--wait", "--timeout", "1", "--report", report}, 20000);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.out.endsWith("0 von 0 Geräten erfolgreich.\n"), run.out.constData());
        QString error;
        const QList<JUnitSuite> suites = parseJUnit(fileBytes(report), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(suites.size(), 1);
        QCOMPARE(suites.first().attributes.value("tests").toString(), QStringLiteral("0"));
        QVERIFY(suites.first().cases.isEmpty());
    }

    // Ctrl-C ends the station; the devices that finished are in the report, which stays a whole JUnit file.
    void stationInterrupted()
    {
        CliRig rig;
        QVERIFY(rig.bench().plugBurst({"ttyUSB256", "ttyUSB257"}, wDevice()));
        QTemporaryDir dir;
        const QString report = dir.filePath("station.xml");
        QProcess process;
        CliRig::start(process, {"read", "--wait", "--report", report});
        QVERIFY(process.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        QString error;
        while (clock.elapsed() < 20000) {
            const QList<JUnitSuite> suites = parseJUnit(fileBytes(report), &error);
            if (!suites.isEmpty() && suites.first().cases.size() == 2)
                break;
            QThread::msleep(50);
        }
        ::kill(pid_t(process.processId()), SIGINT);
        const CliRig::Run run = CliRig::finish(process, 10000);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        error.clear();
        const QList<JUnitSuite> suites = parseJUnit(fileBytes(report), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(suites.size(), 1);
        QCOMPARE(suites.first().attributes.value("tests").toString(), QStringLiteral("2"));
        QVERIFY2(run.out.contains("2 von 2 Geräten erfolgreich."), run.out.constData());
    }
};

QTEST_GUILESS_MAIN(TestCliFleet)
#include "tst_cli_fleet.moc"
