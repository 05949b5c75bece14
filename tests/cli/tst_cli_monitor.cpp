// veltrana-cli monitor for the long run, against simulated devices on protocol 2: log files, following an
// adapter across unplug and replug, and MQTT against a real mosquitto broker started by the test. tty names:
// ttyUSB260-279 and 370-379.
#include "clirig.h"
#include "mqttbroker.h"
#include "mqttsubscriber.h"
#include "sim/simfirmware.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <algorithm>
#include <optional>

#include <cerrno>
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
    // A test run under a service of its own must not hand its credentials to the monitor.
    env.remove(QStringLiteral("CREDENTIALS_DIRECTORY"));
    for (const QString &pair : extra)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    return env;
}

// The monitor's wall clock started at `start` (local time of the test zone) and running on from there, set
// from outside by Debian's libfaketime; the monotonic clock its timers and waits use stays real.
QStringList clockFrom(const QString &start)
{
    const QString preload = QString::fromLocal8Bit(qgetenv("LD_PRELOAD"));
    return {QStringLiteral("LD_PRELOAD=%1%2")
                .arg(preload.isEmpty() ? QString() : preload + ':', FAKETIME_LIBRARY),
            QStringLiteral("FAKETIME=@") + start, QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC=1")};
}

CliRig::Run runTool(const QStringList &args, const QStringList &env = QStringList(), int limitMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(environment(env));
    CliRig::start(process, args);
    return CliRig::finish(process, limitMs);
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
    bool waitForLines(int lines, int limitMs)
    {
        return waitUntil([&] { return m_out.count('\n') >= lines; }, limitMs);
    }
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
    int exitCode() const
    {
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QByteArray out()
    {
        take();
        return m_out;
    }
    QByteArray err()
    {
        take();
        return m_err;
    }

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

QJsonObject parsed(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// The device sends a telegram with this reading now, beside its own every 4-5 s.
QByteArray telegramWith(double reading)
{
    SimDevice::State state = sending();
    state.meterReading = reading;
    return SimFirmware::telegram(state);
}

// The same in STX and ETX with its block check character; a wrong one is the check of `reading` with the
// telegram's value garbled to `garbled`, as line noise would leave it.
QByteArray framedTelegramWith(double reading, std::optional<double> garbled = std::nullopt)
{
    const QByteArray plain = telegramWith(reading);
    const int head = plain.indexOf('\n') + 1;
    QByteArray body = plain.mid(head) + '\x03';
    char check = 0;
    for (char c : body)
        check ^= c;
    if (garbled)
        body.replace(QString::asprintf("(%012.4f*", reading).toLatin1(),
                     QString::asprintf("(%012.4f*", *garbled).toLatin1());
    return plain.left(head) + '\x02' + body + check;
}

// The meter readings of the state messages a subscriber got, in order.
QList<double> readingsOf(MqttSubscriber &subscriber, const QString &topic)
{
    QList<double> readings;
    for (const QByteArray &payload : subscriber.payloadsOf(topic))
        readings << parsed(payload).value("meter_reading").toDouble(-1);
    return readings;
}

QString brokerUrl(int port)
{
    return QStringLiteral("mqtt://127.0.0.1:%1").arg(port);
}

// Runs a command line tool of the test (openssl, mosquitto_passwd); false when it fails.
bool tool(const QString &program, const QStringList &args, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning("%s: %s", qPrintable(program), process.readAll().constData());
        return false;
    }
    return true;
}

// A CA of the test's own and a server certificate it signed for localhost.
bool makeCertificates(const QString &folder)
{
    QFile extensions(folder + "/server.ext");
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    extensions.close();
    return tool("openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                 "-days", "2", "-subj", "/CN=Veltrana Test CA"},
                folder) &&
           tool("openssl",
                {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                 "-subj", "/CN=localhost"},
                folder) &&
           tool("openssl",
                {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                folder);
}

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
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        for (const QString &count : QStringList{"2", "1"}) {
            const CliRig::Run run =
                runTool({"monitor", "--port", "ttyUSB260", "--count", count, "--json", "--output", path});
            QVERIFY2(run.exitCode == 0, run.err.constData());
            QVERIFY2(run.err.isEmpty(), run.err.constData());
            telegrams << jsonLines(run.out);
        }
        const qint64 to = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(telegrams.size(), 3);
        // The monitor's zone is Berlin's: the wall time and offset it has at the moment of the telegram, as
        // the time zone database gives them, in summer and in winter alike.
        const QTimeZone berlin("Europe/Berlin");
        QVERIFY(berlin.isValid());
        for (const QJsonObject &telegram : telegrams) {
            const QString stamp = telegram.value("time").toString();
            QVERIFY2(stampWithOffset.match(stamp).hasMatch(), qPrintable(stamp));
            const QDateTime moment = QDateTime::fromString(stamp, Qt::ISODateWithMs);
            QVERIFY2(moment.isValid(), qPrintable(stamp));
            QVERIFY2(moment.toMSecsSinceEpoch() >= from && moment.toMSecsSinceEpoch() <= to,
                     qPrintable(stamp));
            const QDateTime inBerlin = moment.toTimeZone(berlin);
            const int offset = berlin.offsetFromUtc(moment);
            QCOMPARE(stamp, inBerlin.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
                                QStringLiteral("%1%2:%3")
                                    .arg(offset < 0 ? '-' : '+')
                                    .arg(qAbs(offset) / 3600, 2, 10, QLatin1Char('0'))
                                    .arg(qAbs(offset) % 3600 / 60, 2, 10, QLatin1Char('0')));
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
        const CliRig::Run run = runTool({"monitor", "--port", "ttyUSB261", "--count", "3", "--json",
                                         "--daily", "--output", dir.filePath("zaehler.csv")},
                                        clockFrom("2026-03-28 23:59:52"));
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QList<QJsonObject> telegrams = jsonLines(run.out);
        QCOMPARE(telegrams.size(), 3);
        QList<QJsonObject> records;
        for (const QString &day : QStringList{"2026-03-28", "2026-03-29"}) {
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

    // A log that fails later (a full disk) is said once; the telegrams keep coming on standard output. The
    // device that refuses every write, and a real file system that fills in the middle of a telegram.
    void fullDiskLater_data()
    {
        QTest::addColumn<bool>("tmpfs");
        QTest::newRow("/dev/full") << false;
        QTest::newRow("tiny tmpfs") << true;
    }

    void fullDiskLater()
    {
        QFETCH(bool, tmpfs);
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB263"), sending()));
        QTemporaryDir dir;
        QString path = dir.filePath("voll.jsonl");
        QByteArray kept;
        if (!tmpfs) {
            QVERIFY(QFile::link("/dev/full", path));
        } else {
            // Two pages: the log's first nearly full of records, a filler in the second.
            const QString mount = dir.filePath("klein");
            QVERIFY(QDir().mkpath(mount));
            if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=8k", "veltrana-full", mount}) != 0)
                QSKIP("no tmpfs can be mounted here");
            path = mount + "/voll.csv";
            QByteArray text = csvColumns.join(',').toUtf8() + "\r\n";
            while (text.size() < 4096 - 60)
                text +=
                    "2026-12-16T21:30:00.125+01:00,FT000263,ttyUSB263,TNV5Veltrana,3.0.0,0000321.1250,m3\r\n";
            QFile log(path);
            QVERIFY(log.open(QIODevice::WriteOnly) && log.write(text) == text.size());
            log.close();
            QFile filler(mount + "/fueller");
            QVERIFY(filler.open(QIODevice::WriteOnly));
            filler.write(QByteArray(4096, 'x'));
            filler.close();
            kept = text;
        }
        const CliRig::Run run = runTool({"monitor", "--port", "ttyUSB263", "--count", "3", "--output", path});
        if (tmpfs) {
            QFile log(path);
            QVERIFY(log.open(QIODevice::ReadOnly));
            QCOMPARE(log.readAll(), kept); // no half record
            QProcess::execute("umount", {dir.filePath("klein")});
        }
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.out.count("/TNV5Veltrana\n"), 3);
        QVERIFY2(run.errLines().size() == 1, run.err.constData());
        QVERIFY2(run.err.contains(QFileInfo(path).fileName().toUtf8()) &&
                     run.err.contains("läuft ohne Datei weiter") &&
                     namesSystemError(QString::fromUtf8(run.err), ENOSPC),
                 run.err.constData());
    }

    // Pulled, then plugged in again under another name: one process throughout, a gap record, values go on.
    void followAdapter()
    {
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB264"), sending()));
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port(), QString(), "veltrana/FT000264/availability"));
        const QString path = dir.filePath("werte.jsonl");
        Running monitor({"monitor", "--port", "ttyUSB264", "--follow", "--json", "--output", path, "--mqtt",
                         QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())});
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
        // Each change once, in order, and nothing after the end: a monitor that leaves without saying goodbye
        // to the broker gets its last will published, a second "offline" behind the first.
        QVERIFY(subscriber.catchUp(10000));
        QCOMPARE(subscriber.payloadsOf("veltrana/FT000264/availability").join(' '),
                 QByteArray("online offline online offline"));

        const QList<QJsonObject> telegrams = jsonLines(monitor.out());
        QCOMPARE(telegrams.first().value("port").toString(), QStringLiteral("ttyUSB264"));
        QCOMPARE(telegrams.last().value("port").toString(), QStringLiteral("ttyUSB265"));
        const QStringList errors = QString::fromUtf8(monitor.err()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors.at(0).startsWith("ttyUSB264: Adapter FT000264 getrennt um "),
                 qPrintable(errors.at(0)));
        QVERIFY2(errors.at(1).startsWith("ttyUSB265: Adapter FT000264 wieder da um "),
                 qPrintable(errors.at(1)));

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
        QVERIFY(QDateTime::fromString(records.at(gapAt - 1).value("time").toString(), Qt::ISODateWithMs) <=
                went);
        QVERIFY(QDateTime::fromString(records.at(gapAt + 1).value("time").toString(), Qt::ISODateWithMs) >=
                back);
    }

    // Two devices: one is pulled and comes back elsewhere; the other goes on meanwhile, undisturbed.
    void followEachOnItsOwn()
    {
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB273"), sending()));
        QVERIFY(bench.plug(adapter("ttyUSB274"), sending()));
        Running monitor({"monitor", "--port", "ttyUSB273", "--port", "ttyUSB274", "--follow", "--json"});
        const auto telegramsFrom = [&](const QString &port) {
            int count = 0;
            for (const QJsonObject &telegram : jsonLines(monitor.out()))
                count += telegram.value("port").toString() == port;
            return count;
        };
        QVERIFY2(monitor.waitForLines(2, 20000), monitor.err().constData());
        QVERIFY(bench.unplug("ttyUSB273"));
        QVERIFY2(monitor.waitForError("getrennt", 10000), monitor.err().constData());
        const int before = telegramsFrom("ttyUSB274");
        QVERIFY(monitor.waitForLines(monitor.out().count('\n') + 2, 20000)); // two more from the other one
        QCOMPARE(telegramsFrom("ttyUSB274"), before + 2);
        QVERIFY(bench.plug(adapter("ttyUSB275", "ttyUSB273"), sending()));
        QVERIFY2(monitor.waitForError("wieder da", 10000), monitor.err().constData());
        QVERIFY(monitor.waitForLines(monitor.out().count('\n') + 3, 20000));
        QVERIFY(telegramsFrom("ttyUSB275") > 0);
        monitor.signal(SIGINT);
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 0);
        const QStringList errors = QString::fromUtf8(monitor.err()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors.at(0).startsWith("ttyUSB273: Adapter FT000273 getrennt"), qPrintable(errors.at(0)));
        QVERIFY2(errors.at(1).startsWith("ttyUSB275: Adapter FT000273 wieder da"), qPrintable(errors.at(1)));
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
        QVERIFY2(monitor.err().startsWith("ttyUSB266 (FT000266): Adapter abgezogen."),
                 monitor.err().constData());
    }

    // State and discovery as a subscriber sees them, under the default prefix and another one.
    void mqttStateAndDiscovery_data()
    {
        QTest::addColumn<QStringList>("prefixOption");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("id");
        QTest::newRow("default prefix") << QStringList() << "veltrana"
                                        << "veltrana_FT000267";
        QTest::newRow("own prefix") << QStringList{"--mqtt-prefix", "haus/gas"} << "haus/gas"
                                    << "haus_gas_FT000267";
    }

    void mqttStateAndDiscovery()
    {
        QFETCH(QStringList, prefixOption);
        QFETCH(QString, prefix);
        QFETCH(QString, id);
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port()));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB267"), sending()));
        const CliRig::Run run =
            runTool(QStringList{"monitor", "--port", "ttyUSB267", "--count", "2", "--json", "--mqtt",
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())} +
                    prefixOption);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        const QList<QJsonObject> telegrams = jsonLines(run.out);
        QCOMPARE(telegrams.size(), 2);

        const QString base = prefix + "/FT000267/";
        QVERIFY(subscriber.waitFor(
            [&](const QList<MqttSubscriber::Message> &all) {
                return std::count_if(all.begin(), all.end(), [&](const MqttSubscriber::Message &m) {
                           return m.first == base + "availability" && m.second == "offline";
                       }) > 0;
            },
            10000));
        QList<QJsonObject> states;
        for (const QByteArray &payload : subscriber.payloadsOf(base + "state"))
            states << parsed(payload);
        QList<QJsonObject> expected;
        for (const QJsonObject &telegram : telegrams) {
            const QJsonArray values = telegram.value("values").toArray();
            expected << QJsonObject{{"meter_reading", values.at(0).toObject().value("value")},
                                    {"flow", values.at(1).toObject().value("value")},
                                    {"time", telegram.value("time")}};
        }
        QCOMPARE(states, expected);
        QVERIFY(subscriber.catchUp(10000)); // a last will, if one comes, is in too
        QCOMPARE(subscriber.payloadsOf(base + "availability").join(' '), QByteArray("online offline"));

        const QString discovery = "homeassistant/sensor/" + id + "/%1/config";
        const QList<QByteArray> reading = subscriber.payloadsOf(discovery.arg("meter_reading"));
        const QList<QByteArray> flow = subscriber.payloadsOf(discovery.arg("flow"));
        QCOMPARE(reading.size(), 1); // one connection, one config each
        QCOMPARE(flow.size(), 1);
        const QJsonObject readingConfig = parsed(reading.first());
        const QJsonObject flowConfig = parsed(flow.first());
        QCOMPARE(readingConfig.value("device_class").toString(), QStringLiteral("gas"));
        QCOMPARE(readingConfig.value("state_class").toString(), QStringLiteral("total_increasing"));
        QCOMPARE(readingConfig.value("unit_of_measurement").toString(), QStringLiteral("m³"));
        QCOMPARE(readingConfig.value("value_template").toString(),
                 QStringLiteral("{{ value_json.meter_reading }}"));
        QCOMPARE(flowConfig.value("state_class").toString(), QStringLiteral("measurement"));
        QCOMPARE(flowConfig.value("unit_of_measurement").toString(), QStringLiteral("m³/h"));
        QCOMPARE(flowConfig.value("value_template").toString(), QStringLiteral("{{ value_json.flow }}"));
        // The decimals the device sends; "unavailable" after three telegram intervals, at least a minute.
        QCOMPARE(readingConfig.value("suggested_display_precision").toInt(-1), 4);
        QCOMPARE(flowConfig.value("suggested_display_precision").toInt(-1), 3);
        QCOMPARE(readingConfig.value("expire_after").toInt(-1), 60);
        QCOMPARE(flowConfig.value("expire_after").toInt(-1), 60);
        for (const QJsonObject &config : {readingConfig, flowConfig}) {
            QCOMPARE(config.value("state_topic").toString(), base + "state");
            QCOMPARE(config.value("availability_topic").toString(), base + "availability");
            QVERIFY(config.value("unique_id").toString().startsWith(id + "_"));
        }
        QVERIFY(readingConfig.value("unique_id") != flowConfig.value("unique_id"));
        const QJsonObject device = readingConfig.value("device").toObject();
        QCOMPARE(flowConfig.value("device").toObject(), device); // both in one device
        QCOMPARE(device.value("serial_number").toString(), QStringLiteral("FT000267"));
        QCOMPARE(device.value("identifiers").toArray(), QJsonArray{id});
        QCOMPARE(device.value("model").toString(), QStringLiteral("Veltrana W")); // asked before listening
        QCOMPARE(device.value("sw_version").toString(), QStringLiteral("1.05"));
    }

    // The broker says "offline" for a monitor that died without a word.
    void mqttLastWill()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port(), QString(), "veltrana/FT000268/availability"));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB268"), sending()));
        Running monitor({"monitor", "--port", "ttyUSB268", "--mqtt",
                         QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())});
        QVERIFY2(subscriber.waitForPayload("veltrana/FT000268/availability", "online", 20000),
                 monitor.err().constData());
        monitor.signal(SIGKILL);
        QVERIFY(monitor.finish(5000));
        QVERIFY(subscriber.waitForPayload("veltrana/FT000268/availability", "offline", 10000));
    }

    // User and password from a file only its owner can read, or from the environment; never shown.
    void mqttCredentials_data()
    {
        QTest::addColumn<int>(
            "mode"); // of the credentials file; -1: from the environment, -2: a wrong one there
        QTest::addColumn<bool>("accepted");
        QTest::newRow("file 0600") << 0600 << true;
        QTest::newRow("file 0400") << 0400 << true;
        QTest::newRow("file 0640") << 0640 << false;
        QTest::newRow("file 0644") << 0644 << false;
        QTest::newRow("file 0604") << 0604 << false;
        QTest::newRow("environment") << -1 << true;
        QTest::newRow("wrong password") << -2 << false;
    }

    void mqttCredentials()
    {
        QFETCH(int, mode);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        QVERIFY(tool("mosquitto_passwd", {"-c", "-b", "passwd", "zaehler", "Geheim-42"}, dir.path()));
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start({"allow_anonymous false", "password_file " + dir.filePath("passwd")}),
                 qPrintable(broker.log()));
        const int securePort = broker.secondPort();
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port()));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB269"), sending()));
        QStringList args{"monitor",
                         "--port",
                         "ttyUSB269",
                         "--count",
                         "1",
                         "--mqtt",
                         QStringLiteral("mqtt://127.0.0.1:%1").arg(securePort)};
        QStringList env;
        if (mode < 0) {
            env << "VELTRANA_MQTT_USERNAME=zaehler"
                << (mode == -1 ? "VELTRANA_MQTT_PASSWORD=Geheim-42" : "VELTRANA_MQTT_PASSWORD=Geheim-43");
        } else {
            const QString file = dir.filePath("zugang");
            QFile credentials(file);
            QVERIFY(credentials.open(QIODevice::WriteOnly));
            credentials.write("username=zaehler\npassword=Geheim-42\n");
            credentials.close();
            QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(mode)), 0);
            args << "--mqtt-credentials" << file;
        }
        const CliRig::Run run = runTool(args, env);
        QVERIFY(!run.out.contains("Geheim") && !run.err.contains("Geheim"));
        if (mode == -2) { // the broker refuses; the telegram still reaches standard output
            QVERIFY2(run.exitCode == 0, run.err.constData());
            QVERIFY2(run.err.contains("lehnt die Verbindung ab"), run.err.constData());
            QCOMPARE(run.out.count("/TNV5Veltrana\n"), 1);
            QVERIFY(subscriber.messages().isEmpty());
            return;
        }
        if (!accepted) {
            QCOMPARE(run.exitCode, 2);
            QVERIFY(run.out.isEmpty());
            QVERIFY2(run.err.contains("für andere lesbar") && run.err.contains("chmod 600"),
                     run.err.constData());
            QVERIFY(bench.device()->lineSettingHistory().isEmpty()); // refused before listening
            return;
        }
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        QVERIFY2(subscriber.waitForPayload("veltrana/FT000269/availability", "offline", 10000),
                 qPrintable(broker.log()));
        QCOMPARE(subscriber.payloadsOf("veltrana/FT000269/state").size(), 1);
    }

    // mqtts:// with the test's own CA given by --mqtt-ca, or through the system's store (which OpenSSL lets
    // SSL_CERT_FILE name); a store that does not know the CA lets nothing through.
    void mqttTls_data()
    {
        QTest::addColumn<QString>("caOption");
        QTest::addColumn<QString>("systemStore"); // SSL_CERT_FILE, empty: the machine's own
        QTest::addColumn<bool>("trusted");
        QTest::newRow("own CA") << "ca.pem"
                                << "" << true;
        QTest::newRow("system store knows it") << ""
                                               << "ca.pem" << true;
        QTest::newRow("system store") << ""
                                      << "" << false;
    }

    void mqttTls()
    {
        QFETCH(QString, caOption);
        QFETCH(QString, systemStore);
        QFETCH(bool, trusted);
        QTemporaryDir dir;
        QVERIFY(makeCertificates(dir.path()));
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start({"allow_anonymous true", "certfile " + dir.filePath("server.pem"),
                               "keyfile " + dir.filePath("server.key")}),
                 qPrintable(broker.log()));
        const int tlsPort = broker.secondPort();
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port()));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB270"), sending()));
        QStringList args{"monitor", "--port", "ttyUSB270", "--count",
                         // Refused, the monitor listens on long enough for the failed handshake to be said,
                         // however slow the build (sanitizers).
                         trusted ? "1" : "3", "--mqtt", QStringLiteral("mqtts://localhost:%1").arg(tlsPort)};
        if (!caOption.isEmpty())
            args << "--mqtt-ca" << dir.filePath(caOption);
        QStringList env;
        if (!systemStore.isEmpty())
            env << "SSL_CERT_FILE=" + dir.filePath(systemStore);
        const CliRig::Run run = runTool(args, env);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        if (trusted) {
            QVERIFY2(run.err.isEmpty(), run.err.constData());
            QVERIFY2(subscriber.waitForPayload("veltrana/FT000270/availability", "offline", 10000),
                     qPrintable(broker.log()));
            QCOMPARE(subscriber.payloadsOf("veltrana/FT000270/state").size(), 1);
        } else {
            QVERIFY2(run.err.startsWith("MQTT: keine Verbindung zu localhost:"), run.err.constData());
            QVERIFY(subscriber.messages().isEmpty());
        }
    }

    // The broker goes away and comes back: the states of the gap arrive afterwards, none lost.
    void mqttBrokerRestart()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttSubscriber subscriber; // a persistent session: the broker keeps its messages over the restart
        QVERIFY(subscriber.start(broker.port(), "pruefer", "veltrana/FT000271/state"));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB271"), sending()));
        Running monitor({"monitor", "--port", "ttyUSB271", "--json", "--mqtt",
                         QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())});
        QVERIFY(subscriber.waitFor([](const QList<MqttSubscriber::Message> &all) { return !all.isEmpty(); },
                                   20000));
        broker.stop();
        const int before = monitor.out().count('\n');
        QVERIFY2(monitor.waitForLines(before + 2, 20000), monitor.err().constData());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        QVERIFY2(monitor.waitForError("wieder verbunden", 40000), monitor.err().constData());
        QVERIFY(monitor.waitForLines(monitor.out().count('\n') + 1, 20000));
        monitor.signal(SIGINT);
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 0);
        QStringList sent;
        for (const QJsonObject &telegram : jsonLines(monitor.out()))
            sent << telegram.value("time").toString();
        QVERIFY(subscriber.waitFor(
            [&](const QList<MqttSubscriber::Message> &all) { return all.size() >= sent.size(); }, 20000));
        QStringList received;
        for (const MqttSubscriber::Message &message : subscriber.messages())
            received << parsed(message.second).value("time").toString();
        received.removeDuplicates(); // a state resent after the restart may come twice (QoS 1)
        QCOMPARE(received, sent);
        const QStringList errors = QString::fromUtf8(monitor.err()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors.at(0).startsWith("MQTT: keine Verbindung zu 127.0.0.1:"), qPrintable(errors.at(0)));
        QVERIFY2(errors.at(1).startsWith("MQTT: wieder verbunden"), qPrintable(errors.at(1)));
    }

    // No broker at all and room for one state: the oldest go, said once, counted at the end.
    void mqttQueueBound()
    {
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB272"), sending()));
        const ClosedPort nobody;
        QVERIFY(nobody.port() > 0);
        Running monitor({"monitor", "--port", "ttyUSB272", "--mqtt-queue", "1", "--mqtt",
                         QStringLiteral("mqtt://127.0.0.1:%1").arg(nobody.port())});
        QVERIFY2(monitor.waitForLines(9, 30000), monitor.err().constData()); // three telegrams of three lines
        monitor.signal(SIGINT);
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 0);
        const QStringList errors = QString::fromUtf8(monitor.err()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 3);
        QVERIFY2(errors.at(0).startsWith("MQTT: keine Verbindung zu 127.0.0.1:"), qPrintable(errors.at(0)));
        QCOMPARE(errors.at(1),
                 QStringLiteral("MQTT: Warteschlange voll (1 Telegramme); die ältesten werden verworfen."));
        QCOMPARE(errors.at(2),
                 QStringLiteral("MQTT: 2 Telegramme verworfen, weil der Broker zu lange fehlte."));
    }

    // A stray low reading between two real ones never reaches the state topic; three lows in a row do (a
    // reset meter), said on standard error. The log keeps every value; the last published one outlives the
    // monitor in its state folder, so that a low reading right after a restart is held back too.
    void mqttFallingReading()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const QString topic = "veltrana/FT000370/state";
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port(), QString(), topic));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB370"), sending()));
        const QString log = dir.filePath("werte.jsonl");
        const QString stateDir = dir.filePath("zustand");
        const QStringList args{"monitor", "--port",      "ttyUSB370", "--json", "--output",
                               log,       "--state-dir", stateDir,    "--mqtt", brokerUrl(broker.port())};
        {
            Running monitor(args);
            QVERIFY2(monitor.waitForLines(1, 20000), monitor.err().constData());
            bench.device()->sendRaw(telegramWith(0.0) + telegramWith(321.125));
            QVERIFY2(monitor.waitForLines(3, 10000), monitor.err().constData());
            // The meter is reset: from now on it reads low, its own telegrams too.
            SimDevice::State reset = sending();
            reset.meterReading = 5.0;
            bench.device()->setState(reset);
            bench.device()->sendRaw(telegramWith(5.0) + telegramWith(5.0) + telegramWith(5.0));
            QVERIFY2(monitor.waitForError("Zählerstand fiel", 10000), monitor.err().constData());
            QVERIFY(subscriber.waitFor(
                [&](const QList<MqttSubscriber::Message> &all) {
                    return std::any_of(all.begin(), all.end(), [](const MqttSubscriber::Message &m) {
                        return parsed(m.second).value("meter_reading").toDouble() == 5.0;
                    });
                },
                10000));
            monitor.signal(SIGINT);
            QVERIFY(monitor.finish(10000));
            QCOMPARE(monitor.exitCode(), 0);
            QCOMPARE(QString::fromUtf8(monitor.err()).trimmed(),
                     QStringLiteral("ttyUSB370: Zählerstand fiel von 321.1250 auf 5.0000 (3 Telegramme in "
                                    "Folge); veröffentlicht."));
        }
        const QList<double> published = readingsOf(subscriber, topic);
        QVERIFY(!published.contains(0.0));
        QCOMPARE(published.first(), 321.125);
        const int fell = published.indexOf(5.0);
        QVERIFY(fell > 0);
        QCOMPARE(fell, published.lastIndexOf(321.125) + 1);
        for (double reading : published.mid(fell))
            QCOMPARE(reading, 5.0);
        int zeros = 0;
        for (const QJsonObject &record : logRecords(log))
            zeros += record.value("code") == QJsonValue("3.0.0") && record.value("value").toDouble(-1) == 0.0;
        QCOMPARE(zeros, 1); // the log has the stray one as it was read
        QFile kept(stateDir + "/FT000370.zaehlerstand");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        const QByteArray state = kept.readAll();
        QVERIFY2(QRegularExpression("^5\\.0000 \\d+\n$").match(QString::fromLatin1(state)).hasMatch(),
                 state.constData());

        // Restarted with the device reading lower than the last published value: both telegrams held back.
        SimDevice::State lower = sending();
        lower.meterReading = 1.0;
        bench.device()->setState(lower);
        const int before = subscriber.messages().size();
        const CliRig::Run run = runTool(QStringList(args) << "--count"
                                                          << "2");
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(jsonLines(run.out).size(), 2);
        QVERIFY(subscriber.catchUp(10000));
        QCOMPARE(subscriber.messages().size(), before);
    }

    // A single high reading between true ones never reaches the state topic; three agreeing ones do (a meter
    // exchanged for one with a higher reading), said on standard error. The log keeps every value as read.
    void mqttJumpingReading()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const QString topic = "veltrana/FT000377/state";
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port(), QString(), topic));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB377"), sending()));
        const QString log = dir.filePath("werte.jsonl");
        Running monitor({"monitor", "--port", "ttyUSB377", "--json", "--output", log, "--quiet", "--mqtt",
                         brokerUrl(broker.port())});
        QVERIFY2(monitor.waitForLines(1, 20000), monitor.err().constData());
        QVERIFY(subscriber.waitFor(
            [&](const QList<MqttSubscriber::Message> &) { return !readingsOf(subscriber, topic).isEmpty(); },
            20000));
        bench.device()->sendRaw(telegramWith(99999.9999) + telegramWith(321.125));
        // The meter is exchanged for one that reads higher: from now on the device's own telegrams too.
        SimDevice::State exchanged = sending();
        exchanged.meterReading = 9000.0;
        bench.device()->setState(exchanged);
        bench.device()->sendRaw(telegramWith(9000.0) + telegramWith(9000.0) + telegramWith(9000.0));
        QVERIFY2(monitor.waitForError("Zählerstand sprang", 20000), monitor.err().constData());
        QVERIFY(subscriber.waitFor(
            [&](const QList<MqttSubscriber::Message> &) {
                return readingsOf(subscriber, topic).contains(9000.0);
            },
            10000));
        monitor.signal(SIGINT);
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 0);
        QVERIFY(subscriber.catchUp(10000));
        const QList<double> published = readingsOf(subscriber, topic);
        QVERIFY2(!published.contains(99999.9999), qPrintable(QString::number(published.size())));
        const int jumped = published.indexOf(9000.0);
        QVERIFY(jumped > 0);
        QCOMPARE(published.at(jumped - 1), 321.125);
        for (double reading : published.mid(jumped))
            QCOMPARE(reading, 9000.0);
        const QStringList errors = QString::fromUtf8(monitor.err()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(
            errors.contains("ttyUSB377: Zählerstand sprang von 321.1250 auf 9000.0000, mehr als ein Zähler "
                            "in der Zeit zählen kann (3 Telegramme in Folge); veröffentlicht."),
            monitor.err().constData());
        int spikes = 0;
        for (const QJsonObject &record : logRecords(log))
            spikes +=
                record.value("code") == QJsonValue("3.0.0") && record.value("value").toDouble() == 99999.9999;
        QCOMPARE(spikes, 1); // the log has it as it was read
    }

    // A telegram whose block check does not match (a garbled digit that still parses) is neither printed,
    // logged nor published; the first is said on standard error, each one counted in the hourly summary. One
    // with the right check, and one without any, go through.
    void blockCheck()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const QString topic = "veltrana/FT000378/state";
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port(), QString(), topic));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB378"), sending()));
        bench.device()->setSilent(true);
        const QString log = dir.filePath("werte.jsonl");
        // The summary at the full hour of a clock set well before it: asking the device for its model comes
        // first.
        Running monitor({"monitor", "--port", "ttyUSB378", "--quiet", "--output", log, "--mqtt",
                         brokerUrl(broker.port())},
                        clockFrom("2026-03-28 23:59:30"));
        QVERIFY2(monitor.waitForLines(1, 20000), monitor.out().constData());
        bench.device()->sendRaw(framedTelegramWith(321.125) + framedTelegramWith(321.125, 321.725) +
                                framedTelegramWith(321.125, 321.925) + telegramWith(321.2));
        QVERIFY2(monitor.waitForLines(2, 60000), monitor.out().constData());
        monitor.signal(SIGINT);
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 0);
        const QStringList out = QString::fromUtf8(monitor.out()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(out.size() == 2, monitor.out().constData());
        QCOMPARE(
            out.at(1).section(": ", 2),
            QStringLiteral("2 Telegramme, 2 veröffentlicht, 0 zurückgehalten (0 niedriger, 0 höher), 2 mit "
                           "falscher Prüfsumme, 0 verworfen."));
        // The broker's connection is made on its own thread: its line may come before or after the device's.
        QStringList err = QString::fromUtf8(monitor.err()).split('\n', Qt::SkipEmptyParts);
        err.sort();
        QCOMPARE(err,
                 QStringList(
                     {QStringLiteral("MQTT: verbunden mit 127.0.0.1:%1.").arg(broker.port()),
                      "ttyUSB378: Telegramm mit falscher Prüfsumme verworfen; weitere werden nur gezählt."}));
        QVERIFY(subscriber.catchUp(10000));
        QCOMPARE(readingsOf(subscriber, topic), (QList<double>{321.125, 321.2}));
        QList<double> logged;
        for (const QJsonObject &record : logRecords(log)) {
            if (record.value("code") == QJsonValue("3.0.0"))
                logged << record.value("value").toDouble();
        }
        QCOMPARE(logged, (QList<double>{321.125, 321.2}));
    }

    // The guard's state outlives each run in its folder: a fall over three `--count 1` runs goes out on the
    // third. A state file cut to nothing by a power cut is named and survived; without it, and without a
    // state folder at all, the broker's retained state is the reference, so a low reading is held back still.
    void guardAcrossRuns()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const QString topic = "veltrana/FT000379/state";
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port(), QString(), topic));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB379"), sending()));
        const QString stateDir = dir.filePath("zustand");
        const QStringList twice{
            "monitor", "--port", "ttyUSB379", "--count", "2", "--mqtt", brokerUrl(broker.port())};
        QStringList once = twice;
        once[4] = "1";
        const QStringList withState = QStringList(once) << "--state-dir" << stateDir;
        const auto runReading = [&](double reading, const QStringList &args) {
            SimDevice::State state = sending();
            state.meterReading = reading;
            bench.device()->setState(state);
            const CliRig::Run run = runTool(args);
            subscriber.catchUp(10000);
            return run;
        };

        CliRig::Run run = runReading(321.125, withState);
        QVERIFY2(run.exitCode == 0 && run.err.isEmpty(), run.err.constData());
        QCOMPARE(readingsOf(subscriber, topic), QList<double>{321.125});
        for (int i = 1; i <= 2; ++i) {
            run = runReading(5.0, withState);
            QVERIFY2(run.exitCode == 0 && run.err.isEmpty(), run.err.constData());
            QCOMPARE(readingsOf(subscriber, topic), QList<double>{321.125});
        }
        run = runReading(5.0, withState);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(
            QString::fromUtf8(run.err).trimmed(),
            QStringLiteral("ttyUSB379: Zählerstand fiel von 321.1250 auf 5.0000 (3 Telegramme in Folge); "
                           "veröffentlicht."));
        QCOMPARE(readingsOf(subscriber, topic), (QList<double>{321.125, 5.0}));

        // Cut to 0 bytes: the broker still holds 5.0, so a low reading is held back.
        const QString stateFile = stateDir + "/FT000379.zaehlerstand";
        QVERIFY(QFile::resize(stateFile, 0));
        run = runReading(1.0, withState);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(
            QString::fromUtf8(run.err).trimmed(),
            QStringLiteral("ttyUSB379: Zustandsdatei %1 ist leer. Sie wird neu angelegt.").arg(stateFile));
        QCOMPARE(readingsOf(subscriber, topic), (QList<double>{321.125, 5.0}));

        // No state folder: the retained state alone.
        run = runReading(1.0, twice);
        QVERIFY2(run.exitCode == 0 && run.err.isEmpty(), run.err.constData());
        QCOMPARE(readingsOf(subscriber, topic), (QList<double>{321.125, 5.0}));
        run = runReading(5.5, once);
        QVERIFY2(run.exitCode == 0 && run.err.isEmpty(), run.err.constData());
        QCOMPARE(readingsOf(subscriber, topic), (QList<double>{321.125, 5.0, 5.5}));
    }

    // The broker's connection drops in the middle of a burst of states: each arrives after the reconnect,
    // none twice but those that were in flight (QoS 1), and the queue goes on. (The order is not checked:
    // libmosquitto sends what was in flight and what it had queued again in an order of its own.)
    void mqttDropMidBurst()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const QString topic = "veltrana/FT000371/state";
        MqttSubscriber subscriber; // a persistent session of its own, on the broker itself
        QVERIFY(subscriber.start(broker.port(), "burst", topic));
        // The discovery and the first state are about 1.7 kB: the cut comes some states into the burst.
        const int relay = broker.startDroppingRelay(3000);
        QVERIFY(relay > 0);
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB371"), sending()));
        Running monitor({"monitor", "--port", "ttyUSB371", "--json", "--mqtt", brokerUrl(relay)});
        QVERIFY2(monitor.waitForLines(1, 20000), monitor.err().constData());
        bench.device()->setSilent(true);
        QList<double> sent{321.125};
        QByteArray burst;
        for (int i = 1; i <= 40; ++i) {
            sent << 321.125 + i / 1000.0;
            burst += telegramWith(sent.last());
        }
        bench.device()->sendRaw(burst);
        QVERIFY2(monitor.waitForLines(41, 10000), monitor.err().constData());
        const auto distinct = [&] {
            QList<double> seen;
            for (double reading : readingsOf(subscriber, topic)) {
                if (!seen.contains(reading))
                    seen << reading;
            }
            return seen;
        };
        QVERIFY2(subscriber.waitFor(
                     [&](const QList<MqttSubscriber::Message> &) { return distinct().size() >= 41; }, 30000),
                 monitor.err().constData());
        QVERIFY(broker.relayHasCut());
        monitor.signal(SIGINT);
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 0);
        QVERIFY(subscriber.catchUp(10000));
        QList<double> arrived = distinct();
        std::sort(arrived.begin(), arrived.end());
        QCOMPARE(arrived, sent);
        const QList<double> all = readingsOf(subscriber, topic);
        for (double reading : sent)
            QVERIFY2(all.count(reading) <= 2, qPrintable(QString::number(reading, 'f', 4)));
        QVERIFY2(all.size() - sent.size() <= 20,
                 qPrintable(QString::number(all.size()))); // in flight at most
        QVERIFY2(monitor.err().contains("MQTT: keine Verbindung") &&
                     monitor.err().contains("wieder verbunden"),
                 monitor.err().constData());
    }

    // --quiet, as the service runs: a line at the start, one per broker connection, a summary at the full
    // hour (the clock set just before it); no telegrams, while the log keeps every value.
    void quietService()
    {
        QTemporaryDir dir;
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB372"), sending()));
        const QString log = dir.filePath("werte.csv");
        // Set well before the hour: asking the device for its model takes a few seconds first.
        Running monitor({"monitor", "--port", "ttyUSB372", "--quiet", "--output", log, "--mqtt",
                         brokerUrl(broker.port())},
                        clockFrom("2026-03-28 23:59:48"));
        QVERIFY2(monitor.waitForLines(2, 40000), monitor.out().constData());
        monitor.signal(SIGINT);
        QVERIFY(monitor.finish(10000));
        QCOMPARE(monitor.exitCode(), 0);
        const QStringList out = QString::fromUtf8(monitor.out()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(out.size() == 2, monitor.out().constData());
        QCOMPARE(out.at(0), QStringLiteral("ttyUSB372: Monitor für Adapter FT000372 gestartet."));
        const QRegularExpression summary("^ttyUSB372: Adapter FT000372 seit "
                                         "2026-03-28T23:59:\\d\\d\\.\\d{3}\\+01:00: ([0-9]) Telegramme, \\1 "
                                         "veröffentlicht, 0 zurückgehalten \\(0 niedriger, 0 höher\\), 0 mit "
                                         "falscher Prüfsumme, 0 verworfen\\.$");
        const QRegularExpressionMatch line = summary.match(out.at(1));
        QVERIFY2(line.hasMatch(), qPrintable(out.at(1)));
        QCOMPARE(QString::fromUtf8(monitor.err()).split('\n', Qt::SkipEmptyParts),
                 QStringList{QStringLiteral("MQTT: verbunden mit 127.0.0.1:%1.").arg(broker.port())});
        // Every telegram in the log all the same, two values each.
        QVERIFY(logRecords(log).size() >= 2 * line.captured(1).toInt());
    }

    // The log and the state folder are private to the service's user and group, whatever the umask.
    void privateFiles_data()
    {
        QTest::addColumn<int>("mask");
        QTest::newRow("umask 000") << 0;
        QTest::newRow("umask 022") << 022;
        QTest::newRow("umask 077") << 077;
    }

    void privateFiles()
    {
        QFETCH(int, mask);
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB373"), sending()));
        QTemporaryDir dir;
        const mode_t previous = ::umask(mode_t(mask));
        const CliRig::Run run =
            runTool({"monitor", "--port", "ttyUSB373", "--count", "1", "--daily", "--output",
                     dir.filePath("werte.csv"), "--state-dir", dir.filePath("zustand")});
        ::umask(previous);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QStringList logs = QDir(dir.path()).entryList({"werte-*.csv"}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(dir.filePath(logs.first())).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0640);
        QCOMPARE(::stat(QFile::encodeName(dir.filePath("zustand")).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(int(info.st_mode & 0777), 0750);
    }

    // What would publish elsewhere or leak a login ends the call before the port is opened.
    void badInput_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("reason");
        const QString url = "mqtt://127.0.0.1:1883";
        QTest::newRow("credentials missing")
            << "ttyUSB374" << QStringList{"--mqtt", url, "--mqtt-credentials", "fehlt"} << "fehlt";
        QTest::newRow("password in the address")
            << "ttyUSB374" << QStringList{"--mqtt", "mqtt://zaehler:Geheim-42@127.0.0.1:1883"}
            << "Zugangsdaten nie auf der Befehlszeile";
        QTest::newRow("+ in the prefix")
            << "ttyUSB374" << QStringList{"--mqtt", url, "--mqtt-prefix", "haus+gas"}
            << "taugt nicht als Themenanfang";
        QTest::newRow("# in the prefix")
            << "ttyUSB374" << QStringList{"--mqtt", url, "--mqtt-prefix", "haus#"}
            << "taugt nicht als Themenanfang";
        QTest::newRow("/ at the prefix's start")
            << "ttyUSB374" << QStringList{"--mqtt", url, "--mqtt-prefix", "/haus"}
            << "taugt nicht als Themenanfang";
        QTest::newRow("an empty level in the prefix")
            << "ttyUSB374" << QStringList{"--mqtt", url, "--mqtt-prefix", "haus//gas"}
            << "taugt nicht als Themenanfang";
        QTest::newRow("/ in a serial given")
            << "" << QStringList{"--serial", "FT/00374", "--mqtt", url} << "taugt nicht als MQTT-Themenebene";
        QTest::newRow("+ in the adapter's serial")
            << "ttyUSB375" << QStringList{"--mqtt", url}
            << "Seriennummer „FT+00375“ taugt nicht als MQTT-Themenebene";
        QTest::newRow("state folder not writable")
            << "ttyUSB374" << QStringList{"--state-dir", "/proc/veltrana"} << "--state-dir: /proc/veltrana";
    }

    void badInput()
    {
        QFETCH(QString, tty);
        QFETCH(QStringList, args);
        QFETCH(QString, reason);
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB374"), sending()));
        Testbed::Adapter odd = adapter("ttyUSB375");
        odd.serial = "FT+00375";
        QVERIFY(bench.plug(odd, sending()));
        QTemporaryDir dir;
        QStringList call{"monitor"};
        if (!tty.isEmpty())
            call << "--port" << tty;
        const CliRig::Run run = runTool(call + args);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.contains(reason.toUtf8()), run.err.constData());
        QVERIFY(!run.err.contains("Geheim"));
        for (const char *name : {"ttyUSB374", "ttyUSB375"})
            QVERIFY(bench.device(name)->lineSettingHistory().isEmpty()); // never opened
    }

    // Under the unit the login comes as systemd's credentials: the adapter's own before the common one, a
    // stand-in "-" for a missing file, and the group bits of systemd's access list no reason to refuse.
    void systemdCredentials_data()
    {
        QTest::addColumn<QByteArray>("common");
        QTest::addColumn<QByteArray>("own");
        QTest::addColumn<bool>("accepted");
        const QByteArray right = "username=zaehler\npassword=Geheim-42\n";
        const QByteArray wrong = "username=zaehler\npassword=Geheim-43\n";
        QTest::newRow("the common login") << right << QByteArray("-") << true;
        QTest::newRow("the adapter's own first") << wrong << right << true;
        QTest::newRow("stand-ins only") << QByteArray("-") << QByteArray("-") << false;
    }

    void systemdCredentials()
    {
        QFETCH(QByteArray, common);
        QFETCH(QByteArray, own);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        QVERIFY(tool("mosquitto_passwd", {"-c", "-b", "passwd", "zaehler", "Geheim-42"}, dir.path()));
        MqttBroker broker(dir.path());
        QVERIFY2(broker.start({"allow_anonymous false", "password_file " + dir.filePath("passwd")}),
                 qPrintable(broker.log()));
        const int securePort = broker.secondPort();
        MqttSubscriber subscriber;
        QVERIFY(subscriber.start(broker.port()));
        DeviceBench bench;
        QVERIFY(bench.plug(adapter("ttyUSB376"), sending()));
        const QString folder = dir.filePath("credentials");
        QVERIFY(QDir().mkpath(folder));
        for (const auto &file :
             {qMakePair(QString("mqtt"), common), qMakePair(QString("mqtt.FT000376"), own)}) {
            QFile credential(folder + "/" + file.first);
            QVERIFY(credential.open(QIODevice::WriteOnly));
            credential.write(file.second);
            credential.close();
            QCOMPARE(::chmod(QFile::encodeName(credential.fileName()).constData(), 0440), 0);
        }
        const CliRig::Run run =
            runTool({"monitor", "--serial", "FT000376", "--count", "1", "--mqtt", brokerUrl(securePort)},
                    {"CREDENTIALS_DIRECTORY=" + folder});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(!run.err.contains("Geheim"));
        if (!accepted) {
            QVERIFY2(run.err.contains("lehnt die Verbindung ab"), run.err.constData());
            return;
        }
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        QVERIFY2(subscriber.waitForPayload("veltrana/FT000376/availability", "offline", 10000),
                 qPrintable(broker.log()));
        QCOMPARE(subscriber.payloadsOf("veltrana/FT000376/state").size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCliMonitor)
#include "tst_cli_monitor.moc"
