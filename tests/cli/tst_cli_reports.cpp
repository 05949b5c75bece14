// Report files that can be trusted: two runs writing one report at once, a report that cannot be written (a
// full disk), a call refused before any device is touched, files private to their owner, and device text XML
// cannot carry. The JUnit files are read back by Debian's python3-junitparser as well as by Qt.
// tty names: ttyUSB320-329.
#include "clirig.h"
#include "fwtestsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <cerrno>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

SimDevice::State wDevice()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    return state;
}

// The JUnit file as python3-junitparser reads it: [{name, tests, failures, cases: [{name, failures, out}]}].
// *error holds the reader's complaint when it refuses the file.
QJsonArray junitparserRead(const QString &path, QString *error)
{
    static const char script[] = R"(
import json, sys
from junitparser import JUnitXml, TestSuite
xml = JUnitXml.fromfile(sys.argv[1])
suites = [xml] if isinstance(xml, TestSuite) else list(xml)
print(json.dumps([{"name": s.name, "tests": s.tests, "failures": s.failures,
                   "cases": [{"name": c.name, "failures": [r.message for r in c.result], "out": c.system_out}
                             for c in s]} for s in suites]))
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(script), path});
    if (!python.waitForFinished(30000) || python.exitStatus() != QProcess::NormalExit ||
        python.exitCode() != 0) {
        *error = QString::fromUtf8(python.readAllStandardError().trimmed()) +
                 QStringLiteral(" (python3-junitparser from scripts/deps.sh)");
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// Qt's own reader: the whole file, to its end, without an error.
QString xmlError(const QByteArray &bytes)
{
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd())
        xml.readNext();
    return xml.hasError() ? xml.errorString() : QString();
}

// The records of a CSV or JSON Lines report by port; *problem names a torn record or a second header.
QMap<QString, QString> recordsByPort(const QString &path, QString *problem)
{
    QMap<QString, QString> byPort; // port -> result
    const QByteArray bytes = fileBytes(path);
    if (path.endsWith(".csv")) {
        QList<QByteArray> lines = bytes.split('\n');
        if (lines.isEmpty() || !lines.takeLast().isEmpty())
            *problem = "the last record lacks its line end";
        if (lines.isEmpty() || !lines.takeFirst().startsWith("time,host,command,port,"))
            *problem = "no header in the first line";
        for (const QByteArray &line : lines) {
            const QStringList fields = QString::fromUtf8(line).split(',');
            if (!line.endsWith('\r') || fields.size() != 13) {
                *problem = "torn record: " + QString::fromUtf8(line);
                continue;
            }
            byPort.insert(fields.at(3), fields.at(8));
        }
        return byPort;
    }
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.isEmpty())
            *problem = "torn record: " + QString::fromUtf8(line);
        byPort.insert(object.value("port").toString(), object.value("result").toString());
    }
    return byPort;
}

// How many processes wait in flock() for this file (lines "N: -> FLOCK ... MAJ:MIN:INODE", the device in
// hex).
int waitingForLock(const struct stat &file)
{
    const QString id = QStringLiteral(" %1:%2:%3 ")
                           .arg(major(file.st_dev), 2, 16, QLatin1Char('0'))
                           .arg(minor(file.st_dev), 2, 16, QLatin1Char('0'))
                           .arg(quint64(file.st_ino));
    int waiting = 0;
    for (const QByteArray &line : fileBytes("/proc/locks").split('\n'))
        waiting += line.contains("-> FLOCK") && QString::fromLatin1(line).contains(id) ? 1 : 0;
    return waiting;
}

// The names in a folder besides the ones given: temporary files a writer left behind.
QStringList leftovers(const QString &folder, const QStringList &known)
{
    QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : known)
        names.removeAll(name);
    return names;
}

// A file system of two pages: the report fills the first but `room` bytes, a filler the second.
class TinyDisk
{
public:
    explicit TinyDisk(const QString &mount) : m_mount(mount) {}
    ~TinyDisk()
    {
        if (m_mounted)
            QProcess::execute("umount", {m_mount});
    }
    bool mount()
    {
        m_mounted = QDir().mkpath(m_mount) && QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=8k",
                                                                          "veltrana-full", m_mount}) == 0;
        return m_mounted;
    }
    bool fill()
    {
        QFile filler(m_mount + "/fueller");
        return filler.open(QIODevice::WriteOnly) && filler.write(QByteArray(4096, 'x')) == 4096;
    }

private:
    QString m_mount;
    bool m_mounted = false;
};

// A report of the format `name` names, filling one page but 20 bytes: what a disk about to be full holds. The
// last record is padded to the length that leaves just that room.
QByteArray nearlyFullReport(const QString &name)
{
    QByteArray head, line, padStart, padEnd, tail;
    if (name.endsWith(".csv")) {
        head =
            "time,host,command,port,serial,variant,firmware_before,firmware_after,result,error,duration_ms,"
            "changes,backup\r\n";
        line = "2026-12-16T21:30:00+01:00,station,info,ttyUSB0,FT1234AB,W,1.05,,ok,,812,,\r\n";
        padStart = "2026-12-16T21:30:00+01:00,station,info,ttyUSB1,FT1234AC,,,,failed,";
        padEnd = ",3004,,\r\n";
    } else if (name.endsWith(".jsonl")) {
        line = R"({"port":"ttyUSB0","result":"ok","time":"2026-12-16T21:30:00+01:00"})"
               "\n";
        padStart = R"({"port":"ttyUSB1","result":"failed","error":")";
        padEnd = "\"}\n";
    } else {
        head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
        line = "<testsuite name=\"veltrana-cli info\" tests=\"1\" failures=\"0\" errors=\"0\" time=\"0.8\">"
               "<testcase name=\"FT1234AB (ttyUSB0)\" time=\"0.8\"/></testsuite>\n";
        padStart = "<!-- ";
        padEnd = " -->\n";
        tail = "</testsuites>\n";
    }
    const int size = 4096 - 20;
    QByteArray text = head;
    while (text.size() + line.size() + padStart.size() + padEnd.size() + tail.size() < size)
        text += line;
    text += padStart + QByteArray(size - text.size() - padStart.size() - padEnd.size() - tail.size(), 'x') +
            padEnd;
    return text + tail;
}

// Runs `body` with the process's umask set to `mask` (children inherit it), then puts it back.
template <typename Body> auto underUmask(mode_t mask, Body body)
{
    const mode_t before = ::umask(mask);
    auto result = body();
    ::umask(before);
    return result;
}

} // namespace

class TestCliReports : public QObject
{
    Q_OBJECT

private slots:
    // Two runs on one report at once keep all their records. The test holds the report's lock while both
    // start, so both wait for it at the same moment (which also shows the lock is the report file's own,
    // visible to other programs); then their writes meet: a JUnit writer that waited on a file the other has
    // just replaced must go on with the new one.
    void twoRunsOneReport_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("JUnit") << "runs.xml";
        QTest::newRow("CSV") << "runs.csv";
        QTest::newRow("JSON Lines") << "runs.jsonl";
    }
    void twoRunsOneReport()
    {
        QFETCH(QString, name);
        CliRig rig;
        const QStringList ttys{"ttyUSB320", "ttyUSB321", "ttyUSB322", "ttyUSB323"};
        QVERIFY(rig.bench().plugBurst(ttys, wDevice()));
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        QVERIFY(fwtest::writeFile(path, QByteArray()) == path);

        const int held = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);
        struct stat status;
        QVERIFY(::fstat(held, &status) == 0);
        QProcess first, second;
        CliRig::start(first, {"info", "--port", ttys.at(0), "--port", ttys.at(1), "--report", path});
        CliRig::start(second, {"info", "--port", ttys.at(2), "--port", ttys.at(3), "--report", path});
        QElapsedTimer clock;
        clock.start();
        while (waitingForLock(status) < 2 && clock.elapsed() < 20000)
            QThread::msleep(20);
        const int waiting = waitingForLock(status);
        // Nothing is touched before the report is there.
        for (const QString &tty : ttys)
            QVERIFY2(rig.bench().device(tty)->frames().isEmpty(), qPrintable(tty));
        ::close(held);
        QCOMPARE(waiting, 2);
        const CliRig::Run one = CliRig::finish(first, 60000);
        const CliRig::Run two = CliRig::finish(second, 60000);
        QVERIFY2(one.exitCode == 0, one.err.constData());
        QVERIFY2(two.exitCode == 0, two.err.constData());

        QCOMPARE(leftovers(dir.path(), {name}), QStringList());
        if (name.endsWith(".xml")) {
            QCOMPARE(xmlError(fileBytes(path)), QString());
            QString error;
            const QJsonArray suites = junitparserRead(path, &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(suites.size(), 2);
            QSet<QString> runs;
            for (const QJsonValue &suite : suites) {
                QCOMPARE(suite["tests"].toInt(), 2);
                QCOMPARE(suite["failures"].toInt(), 0);
                QStringList cases;
                for (const QJsonValue &testcase : suite["cases"].toArray()) {
                    cases << testcase["name"].toString();
                    QCOMPARE(testcase["failures"].toArray().size(), 0);
                }
                std::sort(cases.begin(), cases.end());
                runs.insert(cases.join(' '));
            }
            const auto caseName = [](const QString &tty) {
                return QStringLiteral("%1 (%2)").arg(serialOf(tty), tty);
            };
            QCOMPARE(runs, (QSet<QString>{caseName(ttys.at(0)) + ' ' + caseName(ttys.at(1)),
                                          caseName(ttys.at(2)) + ' ' + caseName(ttys.at(3))}));
        } else {
            QString problem;
            const QMap<QString, QString> byPort = recordsByPort(path, &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QCOMPARE(byPort.keys(), ttys);
            for (const QString &result : byPort)
                QCOMPARE(result, QStringLiteral("ok"));
            QCOMPARE(fileBytes(path).count('\n'), name.endsWith(".csv") ? 5 : 4);
        }
    }

    // A report that cannot be written makes the run fail although the device did its part; it is said on
    // standard error, and what the report held stays as it was: no half record, no temporary file left.
    void fullDisk_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tmpfs"); // else the report is a link to /dev/full
        QTest::newRow("CSV into /dev/full") << "voll.csv" << false;
        QTest::newRow("JSON Lines into /dev/full") << "voll.jsonl" << false;
        QTest::newRow("CSV, tiny tmpfs") << "voll.csv" << true;
        QTest::newRow("JSON Lines, tiny tmpfs") << "voll.jsonl" << true;
        QTest::newRow("JUnit, tiny tmpfs") << "voll.xml" << true;
    }
    void fullDisk()
    {
        QFETCH(QString, name);
        QFETCH(bool, tmpfs);
        CliRig rig;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB324"), wDevice()));
        QTemporaryDir dir;
        TinyDisk disk(dir.filePath("klein"));
        QString path = dir.filePath(name);
        QByteArray kept;
        if (!tmpfs) {
            QVERIFY(QFile::link("/dev/full", path));
        } else {
            if (!disk.mount())
                QSKIP("no tmpfs can be mounted here");
            path = dir.filePath("klein/" + name);
            kept = nearlyFullReport(name);
            QVERIFY(fwtest::writeFile(path, kept) == path);
            QVERIFY(disk.fill());
        }
        const CliRig::Run run = CliRig::run({"info", "--port", "ttyUSB324", "--report", path});
        QVERIFY2(run.exitCode == 1, run.err.constData());
        QVERIFY2(run.out.contains("1.05"), run.out.constData()); // the device's part went well
        const QStringList lines = run.errLines();
        QVERIFY2(!lines.isEmpty(), run.err.constData());
        for (const QString &line : lines) {
            QVERIFY2(line.startsWith("veltrana-cli: Bericht " + path) && namesSystemError(line, ENOSPC),
                     qPrintable(line));
        }
        QVERIFY2(
            run.err.contains(
                QStringLiteral("der Eintrag für ttyUSB324 (%1) fehlt").arg(serialOf("ttyUSB324")).toUtf8()),
            run.err.constData());
        if (tmpfs) {
            QCOMPARE(fileBytes(path), kept);
            QCOMPARE(leftovers(dir.filePath("klein"), {name, "fueller"}), QStringList());
        }
    }

    // A call refused by the command's own checks (the image, the apply file, the broker address) or by its
    // options leaves no report behind, and an existing one as it was; no device hears a byte.
    void refusedCallLeavesNoReport_data()
    {
        QTest::addColumn<QStringList>("args"); // DIR: a fresh folder; the report is DIR/<name>
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("before"); // the report's content before the call; empty: none
        const QByteArray suite = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite "
                                 "name=\"veltrana-cli info\" tests=\"0\"/>\n</testsuites>\n";
        QTest::newRow("apply file missing")
            << QStringList{"apply", "--port", "ttyUSB325", "DIR/missing.json"} << "r.xml" << QByteArray();
        QTest::newRow("apply file without the device")
            << QStringList{"apply", "--port", "ttyUSB325", "DIR/other.json"} << "r.xml" << QByteArray();
        QTest::newRow("flash image that is no HEX file")
            << QStringList{"flash", "--port", "ttyUSB325", "DIR/plain.hex"} << "r.xml" << QByteArray();
        QTest::newRow("flash image, existing report")
            << QStringList{"flash", "--port", "ttyUSB325", "DIR/plain.hex"} << "r.xml" << suite;
        QTest::newRow("station with an image that is no HEX file")
            << QStringList{"flash", "--wait", "--timeout", "1", "DIR/plain.hex"} << "r.csv" << QByteArray();
        QTest::newRow("monitor with no broker address")
            << QStringList{"monitor", "--port", "ttyUSB325", "--mqtt", "nirgendwo"} << "r.jsonl"
            << QByteArray();
        QTest::newRow("unknown key") << QStringList{"write", "--port", "ttyUSB325", "farbe=blau"} << "r.csv"
                                     << QByteArray();
        QTest::newRow("JUnit report on a device file")
            << QStringList{"info", "--port", "ttyUSB325", "--report", "/dev/full"} << "r.xml" << QByteArray();
    }
    void refusedCallLeavesNoReport()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, name);
        QFETCH(QByteArray, before);
        CliRig rig;
        SimDevice *sim = rig.plugDevice(QStringLiteral("ttyUSB325"), wDevice());
        QVERIFY(sim);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        QVERIFY(!fwtest::writeFile(dir.filePath("plain.hex"), "not a hex file\n").isEmpty());
        QVERIFY(!fwtest::writeFile(dir.filePath("other.json"), R"([{"port": "ttyUSB0", "channel": 2}])")
                     .isEmpty());
        if (!before.isEmpty())
            QVERIFY(fwtest::writeFile(path, before) == path);
        const QStringList fixtures = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        for (QString &arg : args)
            arg.replace("DIR", dir.path());
        if (!args.contains("--report"))
            args << "--report" << path;

        const CliRig::Run run = CliRig::run(args, 30000);
        QVERIFY2(run.exitCode == 2, run.err.constData());
        QVERIFY2(!run.err.isEmpty(), "the reason is said");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), fixtures);
        QCOMPARE(fileBytes(path), before);
        QThread::msleep(200);
        QVERIFY(sim->frames().isEmpty());
    }

    // A report is the owner's alone whatever the umask; one its owner made otherwise keeps that mode when a
    // run extends (JUnit: replaces) it.
    void privateModes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("existing"); // the mode of a report there before the run; -1: none
        QTest::addColumn<int>("mode");
        QTest::newRow("CSV, umask 022") << "r.csv" << 022 << -1 << 0600;
        QTest::newRow("JSON Lines, umask 022") << "r.jsonl" << 022 << -1 << 0600;
        QTest::newRow("JUnit, umask 022") << "r.xml" << 022 << -1 << 0600;
        QTest::newRow("CSV, umask 0277") << "r.csv" << 0277 << -1 << 0600;
        QTest::newRow("JUnit, umask 0277") << "r.xml" << 0277 << -1 << 0600;
        QTest::newRow("JUnit made 0640 by its owner") << "r.xml" << 022 << 0640 << 0640;
    }
    void privateModes()
    {
        QFETCH(QString, name);
        QFETCH(int, mask);
        QFETCH(int, existing);
        QFETCH(int, mode);
        CliRig rig;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB326"), wDevice()));
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        if (existing >= 0) {
            QVERIFY(fwtest::writeFile(path, "<testsuites>\n</testsuites>\n") == path);
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existing)) == 0);
        }
        const CliRig::Run run = underUmask(mode_t(mask), [&] {
            return CliRig::run({"info", "--port", "ttyUSB326", "--report", path});
        });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        struct stat status;
        QVERIFY(::stat(QFile::encodeName(path).constData(), &status) == 0);
        QCOMPARE(QString::number(status.st_mode & 07777, 8), QString::number(mode, 8));
        QVERIFY2(fileBytes(path).contains("ttyUSB326"), fileBytes(path).constData());
        QCOMPARE(leftovers(dir.path(), {name}), QStringList());
    }

    // Control characters from a device (its firmware text) and from a port name reach the JUnit file as
    // U+FFFD, so that every XML reader takes the file; the rest of the text stays.
    void controlCharactersInJUnit()
    {
        CliRig rig;
        SimDevice::State odd = wDevice();
        odd.version = "1.0\x01\x1b"
                      "5W";
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB327"), odd));
        QTemporaryDir dir;
        const QString path = dir.filePath("steuerzeichen.xml");
        const QString oddPort = QStringLiteral("kein\x07port\x02");
        const CliRig::Run run =
            CliRig::run({"info", "--port", "ttyUSB327", "--port", oddPort, "--report", path});
        QVERIFY2(run.exitCode == 1, run.err.constData()); // the odd port does not exist
        const QByteArray bytes = fileBytes(path);
        QCOMPARE(xmlError(bytes), QString());
        QString error;
        const QJsonArray suites = junitparserRead(path, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(suites.size(), 1);
        QMap<QString, QJsonObject> cases;
        for (const QJsonValue &testcase : suites.first()["cases"].toArray())
            cases.insert(testcase["name"].toString(), testcase.toObject());
        const QString replacement(QChar::ReplacementCharacter);
        const QString oddName = "kein" + replacement + "port" + replacement;
        const QString deviceName = QStringLiteral("%1 (ttyUSB327)").arg(serialOf("ttyUSB327"));
        QCOMPARE(cases.keys(), (QStringList{deviceName, oddName}));
        const QString failure = cases.value(oddName)["failures"].toArray().first().toString();
        QVERIFY2(failure.startsWith("COM-Port konnte nicht geöffnet werden."), qPrintable(failure));
        QVERIFY2(cases.value(deviceName)["out"].toString().contains("firmware_before: 1.0" + replacement +
                                                                    replacement + "5"),
                 qPrintable(cases.value(deviceName)["out"].toString()));
    }
};

QTEST_GUILESS_MAIN(TestCliReports)
#include "tst_cli_reports.moc"
