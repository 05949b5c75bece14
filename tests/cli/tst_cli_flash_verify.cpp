// veltrana-cli flash as a site visit uses it: settings saved, the restart awaited and checked, the settings
// written back. Against simulated devices that go into their bootloader when the flash worker asks and
// restart with the image's version. tty names: ttyUSB280-289.
#include "clirig.h"
#include "serialtalk.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>

namespace {

// Path of the sample image, from a macro the build has to define as a string literal. The tests
// rely on this image bringing firmware 1.06, so exchanging the sample means changing the expected
// versions as well.
const QString image = QStringLiteral(VELTRANA_SAMPLE_HEX);

// A W device set up on site: every setting away from the factory values.
SimDevice::State onSite()
{
    // Each value set here differs from the default-constructed state, which stands for the factory
    // state in these tests. The expected differences in flashKeepsSettings_data() repeat both
    // sides, such as "impulses: 100 -> 200", so a change here has to be made there too.
    SimDevice::State state;
    state.protocol = 0;
    state.impulses = 200;
    state.meterReading = 4711.252;
    state.address = 12;
    state.channel = 5;
    state.txPower = 2;
    state.gain = 1;
    return state;
}

// Leaves the firmware version out, because a flash is meant to change it. The 1 added to both
// readings is needed since qFuzzyCompare works relative to the size of its operands and is no use
// against 0, which is the factory reading.
bool sameSettings(const SimDevice::State &a, const SimDevice::State &b)
{
    return a.protocol == b.protocol && a.impulses == b.impulses &&
           qFuzzyCompare(a.meterReading + 1, b.meterReading + 1) && a.address == b.address &&
           a.channel == b.channel && a.txPower == b.txPower && a.gain == b.gain;
}

// Picks the setting writes out of everything the device received, in the order of arrival. Callers
// can therefore take the last entry as the last write, and an empty list means that the tool only
// read.
QList<QByteArray> writesIn(const QList<QByteArray> &frames)
{
    QList<QByteArray> writes;
    for (const QByteArray &frame : frames) {
        if (frame.startsWith("/?!SET"))
            writes << frame;
    }
    return writes;
}

// Gives bare names without the folder, and an empty list when the folder does not exist. The
// pattern has to match the whole name, so a report.jsonl lying beside the backups is not counted.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files);
}

// The records of a .jsonl report, one object a line.
QList<QJsonObject> reportRows(const QString &path)
{
    // A report that cannot be opened gives no rows, which the callers catch by checking the count.
    // The newline after the last record leaves an empty piece in the split, skipped below. A line
    // that is not valid JSON still counts as a row, but as an empty object.
    QList<QJsonObject> rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            rows << QJsonDocument::fromJson(line).object();
    }
    return rows;
}

// XDG_DATA_HOME for the tool's children while a test runs.
class DataHome
{
public:
    // The old value is taken in the initialisers, before the body overwrites it. The variable
    // belongs to the whole test process and is inherited by the tools it starts, so declare the
    // object after the QTemporaryDir it points into and before the first run.
    explicit DataHome(const QString &path)
        : m_old(qgetenv("XDG_DATA_HOME")), m_had(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(path));
    }
    // Goes back to the folder set in initTestCase(), so the next test does not point at a
    // temporary folder that has been removed.
    ~DataHome()
    {
        if (m_had)
            qputenv("XDG_DATA_HOME", m_old);
        else
            qunsetenv("XDG_DATA_HOME");
    }

private:
    QByteArray m_old;
    // Needed beside m_old, as an empty value alone does not tell an unset variable from one set to
    // nothing.
    bool m_had;
};

} // namespace

// Each test builds its own rig, runs the real tool as a child process and then checks three sides:
// exit code and output, the files written, and what the simulated device received and now holds.
// The tests use different ttys, and the expected adapter serial follows the tty number: ttyUSB280
// is FT000280.
class TestCliFlashVerify : public QObject
{
    Q_OBJECT

private slots:
    // Backups and the flash journal of this run only: an entry left pending by an earlier run would change
    // what a flash does.
    void initTestCase()
    {
        QVERIFY(m_data.isValid());
        // Not put back at the end: tests without a DataHome of their own run with this folder.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
    }

    void flashKeepsSettings_data()
    {
        QTest::addColumn<bool>("resets");
        QTest::addColumn<bool>("noRestore");
        QTest::addColumn<bool>("defaultFolder");
        QTest::addColumn<QStringList>("differences");
        // Factory value on the left, value from onSite() on the right, in the order in which the
        // tool has to print and write them. The reading is printed with four decimals, so 4711.252
        // appears as 4711.2520.
        const QStringList reset{"impulses: 100 -> 200", "meter_reading: 0.0000 -> 4711.2520",
                                "address: 1 -> 12",     "channel: 1 -> 5",
                                "tx_power: 0 -> 2",     "rx_gain: 0 -> 1",
                                "protocol: 1 -> 0"}; // the protocol last: it moves the line setting
        // Nothing is lost in this row, so no difference may be printed and no write may reach the
        // device.
        QTest::newRow("device keeps its settings, default backup folder")
            << false << false << true << QStringList();
        QTest::newRow("flash resets the settings") << true << false << false << reset;
        // The same differences as in the row before, but the device has to stay at its factory
        // values.
        QTest::newRow("--no-restore only shows them") << true << true << false << reset;
    }

    void flashKeepsSettings()
    {
        QFETCH(bool, resets);
        QFETCH(bool, noRestore);
        QFETCH(bool, defaultFolder);
        QFETCH(QStringList, differences);
        const QString tty = QStringLiteral("ttyUSB280");
        QTemporaryDir dir;
        // Declared after dir, so that the environment is restored before the folder is deleted.
        DataHome home(dir.filePath(QStringLiteral("data")));
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), resets);
        QVERIFY(sim);
        QStringList args{"flash", "--port", tty, "--expect-version", "1.06"};
        // Without --backup the tool chooses the folder itself, below the XDG_DATA_HOME set above.
        // This path spells out that choice.
        const QString folder = defaultFolder
                                   ? dir.filePath(QStringLiteral("data/veltrana-configtool/backups"))
                                   : dir.filePath(QStringLiteral("saved"));
        // An explicit folder is created beforehand and passed with a trailing slash. The tool then
        // names the file in it, which is why the name is looked up later.
        if (!defaultFolder) {
            QVERIFY(QDir().mkpath(folder));
            args << "--backup" << folder + QLatin1Char('/');
        }
        if (noRestore)
            args << "--no-restore";
        const QString report = dir.filePath(QStringLiteral("report.jsonl"));
        args << "--report" << report;
        const CliRig::Run run = CliRig::run(args << image, 120000);
        QVERIFY2(run.exitCode == 0, run.err.constData() + QByteArray(" / ") + run.out);
        // A successful flash leaves stderr empty, so even a mere warning fails here.
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(out.contains("Firmware: 1.05 -> 1.06\n"), qPrintable(out));
        // The device reports the variant letter with its version. The tool's output shows the bare
        // 1.06, and the report carries the W in a field of its own.
        QCOMPARE(sim->state().version, QByteArray("1.06W"));

        // The backup: what read --output writes, under the adapter's serial, its path printed.
        const QStringList backups = filesIn(folder);
        QCOMPARE(backups.size(), 1);
        // Only the serial at the start of the name is fixed; the rest is left open.
        QVERIFY2(backups.first().startsWith("FT000280-"), qPrintable(backups.first()));
        const QString backupPath = QDir(folder).filePath(backups.first());
        QVERIFY2(out.contains("Sicherung: " + backupPath + "\n"), qPrintable(out));
        QFile backup(backupPath);
        QVERIFY(backup.open(QIODevice::ReadOnly));
        const QJsonObject saved = QJsonDocument::fromJson(backup.readAll()).object();
        QCOMPARE(saved.value("port").toString(), tty);
        QCOMPARE(saved.value("serial").toString(), QStringLiteral("FT000280"));
        QCOMPARE(saved.value("firmware").toString(), QStringLiteral("1.05"));
        QCOMPARE(saved.value("meter_reading").toDouble(), 4711.252);
        QCOMPARE(saved.value("protocol").toInt(), 0);
        QCOMPARE(saved.value("address").toInt(), 12);
        QCOMPARE(saved.value("rx_gain").toInt(), 1);

        // The differences, in the order written (or shown), each as "key: old -> new".
        int at = -1;
        // Each line has to be found behind the one before it. A missing line gives -1, which is
        // never greater than at, so absence and wrong order fail alike. The newline in the search
        // pins the end of the value: "channel: 1 -> 5" does not match a 50.
        for (const QString &difference : differences) {
            const int found = out.indexOf(difference + "\n");
            QVERIFY2(found > at, qPrintable(difference + " in order in:\n" + out));
            at = found;
        }
        const QList<QByteArray> writes = writesIn(sim->frames());
        if (differences.isEmpty() || noRestore) {
            QVERIFY2(writes.isEmpty(), writes.join(' ').constData());
        } else {
            // One write for each difference, so seven for the full reset: settings that did not
            // change are not written again.
            QCOMPARE(writes.size(), differences.size());
            QVERIFY(writes.last().startsWith("/?!SETMETERPROTOCOL!"));
        }
        // The device's record: who it was, the firmware before and after, what was written, where the
        // backup went.
        const QList<QJsonObject> rows = reportRows(report);
        QCOMPARE(rows.size(), 1);
        const QJsonObject row = rows.first();
        QCOMPARE(row.value("command").toString(), QStringLiteral("flash"));
        QCOMPARE(row.value("serial").toString(), QStringLiteral("FT000280"));
        QCOMPARE(row.value("variant").toString(), QStringLiteral("W"));
        QCOMPARE(row.value("firmware_before").toString(), QStringLiteral("1.05"));
        QCOMPARE(row.value("firmware_after").toString(), QStringLiteral("1.06"));
        QCOMPARE(row.value("result").toString(), QStringLiteral("ok"));
        // The printed path, the file on disk and the path in the report have to be the same.
        QCOMPARE(row.value("backup").toString(), backupPath);
        QStringList recorded;
        for (const QJsonValue &change : row.value("changes").toArray())
            recorded << change.toString();
        // The report lists changes made to the device. With --no-restore the differences are
        // printed but none is applied, so the list stays empty.
        QCOMPARE(recorded, noRestore ? QStringList() : differences);

        SimDevice::State factory;
        // In the row without a reset the device holds the onSite() values although nothing was
        // written back. Only --no-restore after a reset leaves the factory state.
        QVERIFY(sameSettings(sim->state(), noRestore ? factory : onSite()));
        QVERIFY(line::portIsFree(tty));
    }

    // The meter reading goes back only when it was lost, never over a value the meter can have counted on
    // (within a minute: at most the slack of 1 m³).
    void meterReadingThatGrewStays()
    {
        const QString tty = QStringLiteral("ttyUSB281");
        CliRig rig;
        SimDevice::State before = onSite();
        // Chosen against the 11.25 set below: the reading grows by 0.75 m³, which is inside the
        // slack of 1 m³ and counts as metering, not as a loss.
        before.meterReading = 10.5;
        SimDevice *sim = rig.plugFlashable(tty, before);
        QVERIFY(sim);
        // While the device sits in its bootloader, its counter moves on (a device that counts on).
        rig.bench().follow(tty, [sim](SimBootloader &) {
            SimDevice::State counted = sim->state();
            counted.meterReading = 11.25;
            // A real difference beside the grown reading. It shows that the restore did run and
            // left out the reading on purpose; without it, a restore that never started would look
            // the same.
            counted.address = 99;
            sim->setState(counted);
        });
        QTemporaryDir dir;
        const CliRig::Run run =
            CliRig::run({"flash", "--port", tty, "--backup", dir.path() + "/", image}, 120000);
        QVERIFY2(run.exitCode == 0, run.err.constData() + QByteArray(" / ") + run.out);
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(out.contains("address: 99 -> 12\n"), qPrintable(out));
        QVERIFY2(out.contains("Zählerstand weitergezählt, bleibt: meter_reading: 11.2500 -> 10.5000\n"),
                 qPrintable(out));
        // The single write is the address. The remaining settings were copied unchanged from the
        // device's state, so they give no reason to write.
        QCOMPARE(writesIn(sim->frames()).size(), 1);
        QCOMPARE(sim->state().meterReading, 11.25);
        QCOMPARE(sim->state().address, 12);
    }

    void expectedVersionMismatch()
    {
        const QString tty = QStringLiteral("ttyUSB282");
        CliRig rig;
        // The device loses its settings in this flash, so there is something to restore. Otherwise
        // the check for no writes below would pass whatever the tool did.
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        QTemporaryDir dir;
        const CliRig::Run run =
            CliRig::run({"flash", "--port", tty, "--expect-version", "1.07", "--backup", dir.path() + "/",
                         "--report", dir.filePath("report.jsonl"), image},
                        120000);
        QCOMPARE(run.exitCode, 1);
        const QList<QJsonObject> rows = reportRows(dir.filePath("report.jsonl"));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value("result").toString(), QStringLiteral("failed"));
        QCOMPARE(rows.first().value("firmware_before").toString(), QStringLiteral("1.05"));
        QCOMPARE(rows.first().value("firmware_after").toString(), QStringLiteral("1.06"));
        QCOMPARE(rows.first().value("error").toString(),
                 QStringLiteral("Firmware 1.06 statt der erwarteten 1.07 nach dem Update."));
        // The same sentence as in the report, with port and serial put in front.
        QCOMPARE(
            run.errLines(),
            QStringList{"ttyUSB282 (FT000282): Firmware 1.06 statt der erwarteten 1.07 nach dem Update."});
        // A wrong firmware gets nothing written; the backup stays for a second attempt.
        QVERIFY(writesIn(sim->frames()).isEmpty());
        QCOMPARE(filesIn(dir.path()).size(), 1);
    }

    // No answer before the flash and no unfinished flash known: nothing is flashed unless --allow-no-backup
    // says so; then no backup, no restore, still verified.
    void flashFromBootloader()
    {
        const QString tty = QStringLiteral("ttyUSB283");
        CliRig rig;
        // Plugged through the rig, so the firmware answers once the image is in. The bench's own
        // plugBootloader(), used in deviceNeverComesBack(), leaves the line silent instead.
        SimBootloader *boot = rig.plugBootloader(tty);
        QVERIFY(boot);
        boot->setAnnounceWhenOpened(true);
        boot->start();
        QTemporaryDir dir;
        // A fresh data folder, so that no journal entry of another test can pass for an unfinished
        // flash of this device.
        DataHome home(dir.filePath(QStringLiteral("data")));
        const QStringList args{"flash",    "--port",        tty, "--expect-version", "1.06",
                               "--backup", dir.path() + "/"};
        // Works on a copy of args, so the second run differs from this one by --allow-no-backup
        // alone.
        const CliRig::Run refused = CliRig::run(QStringList(args) << image, 120000);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.startsWith(tty.toUtf8() + " (FT000283): keine Sicherung möglich"),
                 refused.err.constData());
        QVERIFY2(refused.err.contains("--allow-no-backup"), refused.err.constData());
        // The refusal has to come before the image is sent. The second run uses the same
        // bootloader, so the count of 1 checked after it belongs to that run only.
        QCOMPARE(boot->restarts(), 0);
        QVERIFY(!boot->flashReceived());

        const CliRig::Run run = CliRig::run(QStringList(args) << "--allow-no-backup" << image, 120000);
        QVERIFY2(run.exitCode == 0, run.err.constData() + QByteArray(" / ") + run.out);
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(out.contains(tty + ": keine Antwort vor dem Update: das Gerät wartet im Bootloader"),
                 qPrintable(out));
        QVERIFY2(out.contains("Firmware: (unbekannt) -> 1.06\n"), qPrintable(out));
        QCOMPARE(boot->restarts(), 1);
        // The folder was given and is writable, yet it stays empty: without an answer there were
        // no settings to save.
        QVERIFY(filesIn(dir.path()).isEmpty());
    }

    void deviceNeverComesBack()
    {
        const QString tty = QStringLiteral("ttyUSB284");
        CliRig rig;
        // Not followed: after its image nothing answers on the line any more.
        SimBootloader *boot = rig.bench().plugBootloader(tty);
        QVERIFY(boot);
        boot->setAnnounceWhenOpened(true);
        boot->start();
        QTemporaryDir dir;
        QElapsedTimer clock;
        clock.start();
        // The short restart time-out keeps the test quick and comes back in the message as "2 s".
        // No version is expected here, so the silence alone makes the run fail.
        const CliRig::Run run = CliRig::run({"flash", "--port", tty, "--restart-timeout", "2",
                                             "--allow-no-backup", "--backup", dir.path() + "/", image},
                                            120000);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.errLines(), QStringList{"ttyUSB284 (FT000284): Gerät meldet sich nach dem Update nicht "
                                             "zurück (keine Antwort in 2 s)."});
        // The line compares the version before and after, and there is none after.
        QVERIFY2(!run.out.contains("Firmware:"), run.out.constData());
        QCOMPARE(boot->restarts(), 1); // the image went through: only the restart failed
        QVERIFY(line::portIsFree(tty));
    }

    // A station flashes each adapter once per plug-in: one there at the start, one plugged while the first is
    // busy. Both come back with their settings; the restart behind the same adapter is no new plug-in.
    void stationFlashesEachDeviceOnce()
    {
        // Keep these in ascending order: the served ports are sorted before they are compared with
        // this list.
        const QStringList ttys{QStringLiteral("ttyUSB288"), QStringLiteral("ttyUSB289")};
        CliRig rig;
        SimDevice *first = rig.plugFlashable(ttys.at(0), onSite(), true);
        QVERIFY(first);
        QTemporaryDir dir;
        const QString report = dir.filePath(QStringLiteral("station.jsonl"));
        QProcess process;
        // Started in the background, because the second adapter has to appear while the tool is
        // running.
        CliRig::start(process, {"flash", "--wait", "--timeout", "3", "--expect-version", "1.06", "--backup",
                                dir.path() + "/", "--report", report, image});
        QVERIFY(process.waitForStarted());
        // The first frame proves that the tool has begun with this device. Plugging the second
        // adapter before that could make both of them present at the start.
        QTRY_VERIFY_WITH_TIMEOUT(!first->frames().isEmpty(), 15000);
        SimDevice *second = rig.plugFlashable(ttys.at(1), onSite(), true);
        QVERIFY(second);
        const CliRig::Run run = CliRig::finish(process, 240000);
        QVERIFY2(run.exitCode == 0, run.err.constData() + QByteArray(" / ") + run.out);

        const QList<QJsonObject> rows = reportRows(report);
        QStringList served;
        for (const QJsonObject &row : rows) {
            QCOMPARE(row.value("result").toString(), QStringLiteral("ok"));
            QCOMPARE(row.value("firmware_after").toString(), QStringLiteral("1.06"));
            served << row.value("port").toString();
        }
        // The order in which the devices finish is not fixed. Sorting keeps duplicates, so a
        // device flashed twice would add a third entry and fail the comparison.
        std::sort(served.begin(), served.end());
        QCOMPARE(served, ttys);
        QCOMPARE(filesIn(dir.path()).size(), 2);
        for (SimDevice *sim : {first, second}) {
            QCOMPARE(sim->state().version, QByteArray("1.06W"));
            QVERIFY(sameSettings(sim->state(), onSite()));
        }
        QVERIFY2(QString::fromUtf8(run.out).endsWith("2 von 2 Geräten erfolgreich.\n"), run.out.constData());
    }

    // Ctrl-C while the device restarts: the wait ends, the port is released, the device counts as failed.
    void interruptWhileWaitingForRestart()
    {
        const QString tty = QStringLiteral("ttyUSB287");
        CliRig rig;
        SimBootloader *boot = rig.bench().plugBootloader(tty); // never restarts into the firmware
        QVERIFY(boot);
        boot->setAnnounceWhenOpened(true);
        boot->start();
        QTemporaryDir dir;
        QProcess process;
        process.start(CliRig::tool(),
                      {"flash", "--port", tty, "--allow-no-backup", "--backup", dir.path() + "/", image});
        QVERIFY(process.waitForStarted());
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        // Output is collected over several reads, as the message can arrive in pieces. The signal
        // may go out only after it: earlier, it would interrupt the flash and not the wait for the
        // restart.
        while (!out.contains("Update erfolgreich") && clock.elapsed() < 60000) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
        }
        QVERIFY2(out.contains(tty.toUtf8() + ": Update erfolgreich"), out.constData());
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(30000)); // long before the 30 s restart time-out would end
        // A process killed by SIGINT would show as CrashExit. A normal exit with code 1 means that
        // the tool caught the signal and ended by its own path.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QByteArray err = process.readAllStandardError();
        QCOMPARE(err, tty.toUtf8() + " (FT000287): abgebrochen, der Port ist freigegeben\n");
        QVERIFY(line::portIsFree(tty));
    }

    void unwritableBackupTouchesNoDevice_data()
    {
        // The @ stands for the test's temporary folder, which does not exist yet when the rows are
        // built. An empty dataHome means a usable data folder.
        QTest::addColumn<QStringList>("backupArgs");
        QTest::addColumn<QString>("dataHome");
        QTest::addColumn<QString>("reason");
        // A path below a plain file cannot be created by any user, whereas removed write
        // permissions would not stop root.
        QTest::newRow("folder is a file") << QStringList{"--backup", "@/plain.txt/b.json"} << QString()
                                          << "Sicherung @/plain.txt/b.json: kann nicht geschrieben werden";
        QTest::newRow("one file for two devices")
            << QStringList{"--backup", "@/b.json", "--port", "ttyUSB286"} << QString()
            << "--backup @/b.json: eine Datei gilt nur";
        // Without --backup the default folder is used, and here its parent is the plain file. The
        // message names the folder, since no file name was given.
        QTest::newRow("data folder cannot be made")
            << QStringList() << "@/plain.txt"
            << "Sicherung @/plain.txt/veltrana-configtool/backups: kann nicht geschrieben werden";
    }

    void unwritableBackupTouchesNoDevice()
    {
        QFETCH(QStringList, backupArgs);
        QFETCH(QString, dataHome);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QFile plain(dir.filePath(QStringLiteral("plain.txt")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Takes the text by value because replace() changes it in place.
        const auto here = [&](QString text) { return text.replace(QLatin1Char('@'), dir.path()); };
        DataHome home(dataHome.isEmpty() ? dir.filePath(QStringLiteral("data")) : here(dataHome));
        CliRig rig;
        QList<SimDevice *> sims;
        // Both adapters are present in every row, including those that name only one, so a frame
        // sent to the wrong device is noticed too.
        for (const QString &tty : {QStringLiteral("ttyUSB285"), QStringLiteral("ttyUSB286")}) {
            sims << rig.plugFlashable(tty, onSite());
            QVERIFY(sims.last());
        }
        QStringList args{"flash", "--port", "ttyUSB285"};
        for (const QString &arg : backupArgs)
            args << here(arg);
        const CliRig::Run run = CliRig::run(args << image);
        // Code 2 marks a call refused before any device is touched; a device that failed gives 1,
        // as in the tests above.
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.startsWith("veltrana-cli: " + here(reason).toUtf8()), run.err.constData());
        // Gives a frame still on its way time to reach the simulated devices. Checked at once, the
        // lists could be empty merely because it had not arrived.
        QThread::msleep(200);
        for (SimDevice *sim : sims)
            QVERIFY(sim->frames().isEmpty()); // not even the identify command
        QVERIFY(line::portIsFree(QStringLiteral("ttyUSB285")));
    }

private:
    // A member, so that the folder lasts as long as the environment variable points to it and is
    // removed with the test object.
    QTemporaryDir m_data;
};

// Runs on a QCoreApplication, so no display is needed. The moc file has to be included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCliFlashVerify)
#include "tst_cli_flash_verify.moc"
