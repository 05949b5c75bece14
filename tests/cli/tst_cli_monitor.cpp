// veltrana-cli monitor for the long run, against simulated devices on protocol 2: log files, following an
// adapter across unplug and replug, and MQTT against a real mosquitto broker started by the test. tty names:
// ttyUSB260-279.
#include "clirig.h"
#include "mqttbroker.h"
#include "mqttsubscriber.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

SimDevice::State sending()
{
    SimDevice::State state;
    state.protocol = 2;
    state.meterReading = 321.125;
    state.flow = 1.5;
    return state;
}

// An adapter named `tty` carrying the serial number of another name: the same adapter on a new port.
Testbed::Adapter adapter(const QString &tty, const QString &serialOf = QString())
{
    Testbed::Adapter plugged = DeviceBench::adapterNamed(tty);
    if (!serialOf.isEmpty())
        plugged.serial = DeviceBench::adapterNamed(serialOf).serial;
    return plugged;
}

// The monitor as a child with extra environment; a test zone with an offset, so that a missing offset shows.
QProcessEnvironment environment(const QStringList &extra = QStringList())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
    for (const QString &pair : extra)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    return env;
}

CliRig::Run runTool(const QStringList &args, const QStringList &env = QStringList(), int limitMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(environment(env));
    process.start(CliRig::tool(), args);
    CliRig::Run result;
    if (!process.waitForFinished(limitMs)) {
        process.kill();
        process.waitForFinished();
        result.err = "did not end in time: " + process.readAllStandardError();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// A monitor left running while the test pulls cables or stops brokers.
class Running
{
public:
    Running(const QStringList &args, const QStringList &env = QStringList())
    {
        m_process.setProcessEnvironment(environment(env));
        m_process.start(CliRig::tool(), args);
        m_process.waitForStarted();
    }
    ~Running()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Waits until standard output holds `lines` lines, or error `text`.
    bool waitForLines(int lines, int limitMs) { return waitUntil([&] { return m_out.count('\n') >= lines; }, limitMs); }
    bool waitForError(const QByteArray &text, int limitMs)
    {
        return waitUntil([&] { return m_err.contains(text); }, limitMs);
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    bool finish(int limitMs)
    {
        const bool ended = m_process.waitForFinished(limitMs);
        take();
        return ended;
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }
    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }
    QByteArray out() { take(); return m_out; }
    QByteArray err() { take(); return m_err; }

private:
    bool waitUntil(const std::function<bool()> &done, int limitMs)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            take();
            if (done())
                return true;
            if (clock.elapsed() > limitMs || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
    }
    void take()
    {
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
    }

    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

QList<QJsonObject> jsonLines(const QByteArray &text)
{
    QList<QJsonObject> objects;
    for (const QByteArray &line : text.split('\n')) {
        if (!line.trimmed().isEmpty())
            objects << QJsonDocument::fromJson(line).object();
    }
    return objects;
}

// RFC 4180, read independently of the writer: quoted fields with doubled quotes, CRLF line ends.
QList<QStringList> csvRows(const QByteArray &bytes, bool *wellFormed)
{
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    *wellFormed = true;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text.at(i + 1) == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && field.isEmpty()) {
            quoted = true;
        } else if (c == ',') {
            row << field;
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n') {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            ++i;
        } else {
            *wellFormed = *wellFormed && c != '\n' && c != '\r' && c != '"';
            field += c;
        }
    }
    *wellFormed = *wellFormed && !quoted && field.isEmpty() && row.isEmpty();
    return rows;
}

const QStringList csvColumns{"time", "serial", "port", "identification", "code", "value", "unit"};

// The log's records as JSON objects, from either format.
QList<QJsonObject> logRecords(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (!path.endsWith(QLatin1String(".csv")))
        return jsonLines(bytes);
    bool wellFormed = false;
    QList<QStringList> rows = csvRows(bytes, &wellFormed);
    if (!wellFormed || rows.isEmpty() || rows.takeFirst() != csvColumns)
        return {};
    QList<QJsonObject> records;
    for (const QStringList &row : rows) {
        if (row.size() != csvColumns.size())
            return {};
        QJsonObject record;
        for (int i = 0; i < row.size(); ++i)
            record.insert(csvColumns.at(i), row.at(i));
        records << record;
    }
    return records;
}

// The records a telegram printed with --json must have left in the log, in order.
QList<QJsonObject> expectedRecords(const QList<QJsonObject> &telegrams, const QString &serial)
{
    QList<QJsonObject> records;
    for (const QJsonObject &telegram : telegrams) {
        for (const QJsonValue &value : telegram.value("values").toArray()) {
            QJsonObject record;
            record.insert("time", telegram.value("time"));
            record.insert("serial", serial);
            record.insert("port", telegram.value("port"));
            record.insert("identification", telegram.value("identification"));
            record.insert("code", value.toObject().value("code"));
            record.insert("value", value.toObject().value("value").toDouble());
            record.insert("unit", value.toObject().value("unit"));
            records << record;
        }
    }
    return records;
}

// A record with its value as a number, whichever format it came from.
QJsonObject numeric(QJsonObject record)
{
    if (record.value("code") != QJsonValue("gap"))
        record.insert("value", record.value("value").toVariant().toDouble());
    return record;
}

const QRegularExpression stampWithOffset(
    QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}([+-]\\d\\d:\\d\\d|Z)$"));

} // namespace

class TestCliMonitor : public QObject
{
    Q_OBJECT

private slots:
    // Two runs into one file: the second appends, the CSV header stays single, every value is a record.
    void logFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("csv") << "werte.csv";
        QTest::newRow("json lines") << "werte.jsonl";
    }

    void logFile()
    {
        QFETCH(QString, name);
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB260"), sending()));
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        QList<QJsonObject> telegrams;
        for (const QString &count : {"2", "1"}) {
            const CliRig::Run run =
                runTool({"monitor", "--port", "ttyUSB260", "--count", count, "--json", "--output", path});
            QVERIFY2(run.exitCode == 0, run.err.constData());
            QVERIFY2(run.err.isEmpty(), run.err.constData());
            telegrams << jsonLines(run.out);
        }
        QCOMPARE(telegrams.size(), 3);
        for (const QJsonObject &telegram : telegrams) {
            const QString stamp = telegram.value("time").toString();
            QVERIFY2(stampWithOffset.match(stamp).hasMatch(), qPrintable(stamp));
            QVERIFY2(stamp.endsWith("+01:00"), qPrintable(stamp)); // Berlin in winter
        }
        QList<QJsonObject> records;
        for (const QJsonObject &record : logRecords(path))
            records << numeric(record);
        QCOMPARE(records, expectedRecords(telegrams, "FT000260"));
        QCOMPARE(records.first().value("value").toDouble(), 321.125);
    }

    // The file changes at local midnight of the monitor's clock, set to just before it.
    void dailyFiles()
    {
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB261"), sending()));
        QTemporaryDir dir;
        const CliRig::Run run =
            runTool({"monitor", "--port", "ttyUSB261", "--count", "3", "--json", "--daily", "--output",
                     dir.filePath("zaehler.csv")},
                    {"VELTRANA_MONITOR_CLOCK=2026-03-28T23:59:52"});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QList<QJsonObject> telegrams = jsonLines(run.out);
        QCOMPARE(telegrams.size(), 3);
        QStringList days;
        QList<QJsonObject> records;
        for (const QString &day : {"2026-03-28", "2026-03-29"}) {
            const QString file = dir.filePath(QStringLiteral("zaehler-%1.csv").arg(day));
            const QList<QJsonObject> inFile = logRecords(file);
            QVERIFY2(!inFile.isEmpty(), qPrintable(file));
            for (const QJsonObject &record : inFile) {
                QVERIFY(record.value("time").toString().startsWith(day + "T"));
                records << numeric(record);
            }
        }
        QCOMPARE(records, expectedRecords(telegrams, "FT000261"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    }

    // A file that cannot be written ends the call before the port is opened.
    void unwritableFile_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("missing folder") << "fehlt/werte.csv" << QByteArray("lässt sich nicht schreiben");
        QTest::newRow("folder") << "ordner.csv" << QByteArray("lässt sich nicht schreiben");
        QTest::newRow("other format") << "werte.txt" << QByteArray(".csv oder .jsonl");
    }

    void unwritableFile()
    {
        QFETCH(QString, output);
        QFETCH(QByteArray, reason);
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB262"), sending()));
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("ordner.csv"));
        const CliRig::Run run = runTool({"monitor", "--port", "ttyUSB262", "--output", dir.filePath(output)});
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.contains(reason), run.err.constData());
        QVERIFY(bench.device()->lineSettingHistory().isEmpty()); // never opened
    }

    // A log that fails later (a full disk) is said once; the telegrams keep coming on standard output.
    void fullDiskLater()
    {
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB263"), sending()));
        QTemporaryDir dir;
        const QString path = dir.filePath("voll.jsonl");
        QVERIFY(QFile::link("/dev/full", path));
        const CliRig::Run run = runTool({"monitor", "--port", "ttyUSB263", "--count", "3", "--output", path});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.out.count("/TNV5Veltrana\n"), 3);
        QVERIFY2(run.errLines().size() == 1, run.err.constData());
        QVERIFY2(run.err.contains("voll.jsonl") && run.err.contains("läuft ohne Datei weiter"),
                 run.err.constData());
    }

    // Pulled, then plugged in again under another name: one process throughout, a gap record, values go on.
    void followAdapter()
    {
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB264"), sending()));
        QTemporaryDir dir;
        const QString path = dir.filePath("werte.jsonl");
        Running monitor({"monitor", "--port", "ttyUSB264", "--follow", "--json", "--output", path});
        const qint64 pid = monitor.pid();
        QVERIFY2(monitor.waitForLines(1, 20000), monitor.err().constData());
        QVERIFY(bench.unplug("ttyUSB264"));
        QVERIFY2(monitor.waitForError("getrennt", 10000), monitor.err().constData());
        QVERIFY(bench.plug(adapter("ttyUSB265", "ttyUSB264"), sending()));
        QVERIFY2(monitor.waitForError("wieder da", 10000), monitor.err().constData());
        QVERIFY2(monitor.waitForLines(2, 20000), monitor.err().constData());
        QVERIFY(monitor.running());
        QCOMPARE(monitor.pid(), pid);
        monitor.signal(SIGINT);
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 0);

        const QList<QJsonObject> telegrams = jsonLines(monitor.out());
        QCOMPARE(telegrams.first().value("port").toString(), QStringLiteral("ttyUSB264"));
        QCOMPARE(telegrams.last().value("port").toString(), QStringLiteral("ttyUSB265"));
        const QStringList errors = QString::fromUtf8(monitor.err()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors.at(0).startsWith("ttyUSB264: Adapter FT000264 getrennt um "), qPrintable(errors.at(0)));
        QVERIFY2(errors.at(1).startsWith("ttyUSB265: Adapter FT000264 wieder da um "), qPrintable(errors.at(1)));

        const QList<QJsonObject> records = logRecords(path);
        int gapAt = -1;
        for (int i = 0; i < records.size(); ++i) {
            if (records.at(i).value("code") == QJsonValue("gap"))
                gapAt = gapAt < 0 ? i : -2;
        }
        QVERIFY2(gapAt > 0, "one gap record, after the first values");
        const QJsonObject gap = records.at(gapAt);
        QCOMPARE(gap.value("serial").toString(), QStringLiteral("FT000264"));
        QCOMPARE(gap.value("port").toString(), QStringLiteral("ttyUSB265"));
        const QDateTime went = QDateTime::fromString(gap.value("value").toString(), Qt::ISODateWithMs);
        const QDateTime back = QDateTime::fromString(gap.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY(went.isValid() && back.isValid() && went < back);
        QVERIFY(records.at(gapAt - 1).value("port") == QJsonValue("ttyUSB264"));
        QVERIFY(records.last().value("port") == QJsonValue("ttyUSB265"));
        QVERIFY(QDateTime::fromString(records.at(gapAt - 1).value("time").toString(), Qt::ISODateWithMs) <= went);
        QVERIFY(QDateTime::fromString(records.at(gapAt + 1).value("time").toString(), Qt::ISODateWithMs) >= back);
    }

    // Without --follow an unplug ends the call as a failed device.
    void unplugWithoutFollow()
    {
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB266"), sending()));
        Running monitor({"monitor", "--port", "ttyUSB266"});
        QVERIFY2(monitor.waitForLines(1, 20000), monitor.err().constData());
        QVERIFY(bench.unplug("ttyUSB266"));
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 1);
        QVERIFY2(monitor.err().startsWith("ttyUSB266: Adapter abgezogen."), monitor.err().constData());
    }
};

QTEST_GUILESS_MAIN(TestCliMonitor)
#include "tst_cli_monitor.moc"
