// A flash that fails costs nothing: whatever stops veltrana-cli flash (SIGKILL at any step, a wrong image),
// a plain second run ends with exactly the settings from before the first, meter reading included, because
// the journal keeps which backup holds them. Also restore, the bounded bootloader wait and the private
// modes of backups and journal. Devices whose firmware drops its settings on a flash. tty names:
// ttyUSB300-319.
#include "clirig.h"
#include "flashrig.h"
#include "serialtalk.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>
#include <sys/stat.h>

namespace {

// A running veltrana-cli whose output is collected while the test waits for a moment to act.
class Running
{
public:
    // Starts the program without waiting, so several runs can overlap; started() does the waiting.
    explicit Running(const QStringList &args) { CliRig::start(m_process, args); }
    ~Running()
    {
        // A failed check leaves the test function early; the destructor then ends the child so
        // that it does not go on using the port.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool started() { return m_process.waitForStarted(); }
    QByteArray out()
    {
        // Reading empties the process's buffer, so the text is gathered here. Callers get
        // everything since the start and find a phrase even if it arrived in two pieces.
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    bool ended() const { return m_process.state() == QProcess::NotRunning; }
    // SIGKILL cannot be caught, so the program gets no chance to tidy up or touch its journal.
    // Waiting afterwards makes sure it is gone before files and device are inspected.
    void killNow()
    {
        ::kill(pid_t(m_process.processId()), SIGKILL);
        m_process.waitForFinished(10000);
    }
    CliRig::Run finish()
    {
        if (!ended())
            return CliRig::finish(m_process, 120000);
        // Already ended while the test watched it: waiting again would report a time-out.
        CliRig::Run result;
        // A crash or a kill becomes -1, which no check here can mistake for the exit codes 0, 1 or
        // 2.
        result.exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        // Goes through out() so that text collected during earlier polling is part of the result.
        result.out = out();
        result.err = m_process.readAllStandardError();
        return result;
    }

private:
    QProcess m_process;
    QByteArray m_out;
};

// The moments of a first run at which it is stopped, in the order they occur. The four Kill values
// end in SIGKILL; WrongVersion lets the program run to its own failure.
enum class Failure
{
    KillBeforeBackup,
    KillMidTransfer,
    KillWaitingForRestart,
    KillMidWriteBack,
    WrongVersion
};

} // namespace

Q_DECLARE_METATYPE(Failure)

class TestCliFlashRetry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The tool's files must be private whatever the umask says.
        ::umask(022);
        QVERIFY(m_dir.isValid());
        // One image serves all the tests. It lies in a folder that lives as long as the test
        // object, whereas the folders made inside a test vanish when that test returns.
        m_image = smallImage(m_dir);
        QVERIFY(!m_image.isEmpty());
    }

    // Every way a first attempt can end, each on a device of its own, all at once: the first runs, each
    // stopped at its moment, then the plain retries.
    void retryAfterFailureKeepsSettings_data()
    {
        QTest::addColumn<bool>("backupFile");
        QTest::addColumn<int>("firstTty");
        // Five failures take five consecutive numbers, so this row uses 300 to 304 and the next
        // 305 to 309, and no name or serial is shared.
        QTest::newRow("backups in the data folder") << false << 300;
        QTest::newRow("--backup FILE") << true << 305;
    }

    void retryAfterFailureKeepsSettings()
    {
        QFETCH(bool, backupFile);
        QFETCH(int, firstTty);
        const QList<QPair<QString, Failure>> failures{
            {"killed before the backup is written", Failure::KillBeforeBackup},
            {"killed in the middle of the transfer", Failure::KillMidTransfer},
            {"killed while waiting for the restart", Failure::KillWaitingForRestart},
            {"killed in the middle of the write-back", Failure::KillMidWriteBack},
            {"wrong version", Failure::WrongVersion}};
        QTemporaryDir dir;
        // Declared after the folder and thus destroyed before it is deleted. The tool's backups
        // and journal are then expected below data/veltrana-configtool.
        DataHome home(dir.filePath(QStringLiteral("data")));
        const QString backups = dir.filePath(QStringLiteral("data/veltrana-configtool/backups"));
        // Stands before the cases on purpose: they are destroyed first, which ends any program
        // still running while the simulated devices exist.
        CliRig rig;
        // One device with its way of failing and all that is compared later. The unique_ptr makes
        // it movable but not copyable.
        struct Case
        {
            QString what;
            Failure failure;
            QString tty;
            QString serial;
            SimDevice *sim = nullptr;
            // The command without the image, shared by both attempts; the image is appended last
            // because the first run may need another option before it.
            QStringList plain;
            QString file;
            // Holds the first run and later the retry, which replaces it.
            std::unique_ptr<Running> first;
            bool stopped = false;
            // The bytes of the --backup file after the first run, for proving that the retry left
            // them alone.
            QByteArray savedFirst;
            QString journal;
        };
        std::vector<Case> cases;
        for (int i = 0; i < failures.size(); ++i) {
            Case each;
            each.what = failures.at(i).first;
            each.failure = failures.at(i).second;
            // With firstTty 305 and i = 2 this gives ttyUSB307, serial FT000307 and the journal
            // file FT000307.json.
            each.tty = QStringLiteral("ttyUSB%1").arg(firstTty + i);
            each.serial = QStringLiteral("FT000%1").arg(firstTty + i);
            each.journal = dir.filePath("data/veltrana-configtool/journal/" + each.serial + ".json");
            // Slow enough on the wire that a transfer can be caught in its middle.
            each.sim = rig.plugFlashable(each.tty, onSite(), true,
                                         [](SimBootloader &boot) { boot.setWireTiming(true); });
            QVERIFY(each.sim);
            each.plain = QStringList{"flash", "--port", each.tty};
            each.file = dir.filePath(each.serial + "-site.json");
            // The file is given on both attempts, so the retry meets the file its predecessor
            // wrote.
            if (backupFile)
                each.plain << "--backup" << each.file;
            cases.push_back(std::move(each));
        }
        for (Case &each : cases) {
            // Works on a copy, so that --expect-version stays out of the plain command and the
            // retry runs without it.
            QStringList first = each.plain;
            // The image reports version 1.06, so expecting 1.07 fails after the flash has already
            // gone through, when the settings are lost.
            if (each.failure == Failure::WrongVersion)
                first << "--expect-version"
                      << "1.07";
            each.first = std::make_unique<Running>(first << m_image);
            QVERIFY(each.first->started());
        }
        // Each first run stopped at its moment: a frame of the readout (the backup comes only after all of
        // them), a few lines into the transfer, the transfer's success line, the first write-back.
        const auto momentCame = [&](Case &each) {
            switch (each.failure) {
            case Failure::KillBeforeBackup:
                return each.sim->frames().size() >= 3;
            case Failure::KillMidTransfer: {
                // There is no bootloader object until the device has been handed over, so null
                // means that the transfer has not begun.
                SimBootloader *boot = rig.bench().handover(each.tty)->bootloader();
                return boot && boot->receivedLines().size() >= 5;
            }
            case Failure::KillWaitingForRestart:
                return each.first->out().contains("Update erfolgreich");
            case Failure::KillMidWriteBack:
                // Stops after the first write command has been seen, leaving the device with a mix
                // of factory and restored values.
                return setsIn(each.sim->frames()) >= 1;
            case Failure::WrongVersion:
                return each.first->ended();
            }
            return false;
        };
        // All cases are polled in one loop under a shared limit of 180 seconds, since their
        // moments arrive independently of each other.
        const bool allStopped = QTest::qWaitFor(
            [&] {
                bool all = true;
                for (Case &each : cases) {
                    // The flag makes each stop happen once: a stopped case is not polled or killed
                    // again. The loop does not break off at a case still waiting, or a later one
                    // could miss its moment.
                    if (!each.stopped && momentCame(each)) {
                        if (each.failure != Failure::WrongVersion)
                            each.first->killNow();
                        each.stopped = true;
                    }
                    all = all && each.stopped;
                }
                return all;
            },
            180000);
        QVERIFY(allStopped);
        for (Case &each : cases) {
            const QByteArray what = each.what.toUtf8();
            // The run got as far as reading the new version, so it must end by itself with exit 1
            // and name both versions.
            if (each.failure == Failure::WrongVersion) {
                const CliRig::Run first = each.first->finish();
                QVERIFY2(first.exitCode == 1, what + ": " + first.err);
                QVERIFY2(first.err.contains("Firmware 1.06 statt der erwarteten 1.07 nach dem Update."),
                         first.err);
            }
            // Stopped during the readout, the run must leave no trace: no journal entry, no backup
            // in the default folder and none at the given path.
            if (each.failure == Failure::KillBeforeBackup) {
                QVERIFY2(!QFileInfo::exists(each.journal), what);
                QVERIFY2(QDir(backups).entryList({each.serial + "-*.json"}, QDir::Files).isEmpty(), what);
                QVERIFY2(!QFileInfo::exists(each.file), what);
            } else {
                // From the transfer on, the entry must already be pending. If it were written
                // later, a kill in between would leave a flashed device with nothing pointing to
                // its backup.
                QVERIFY2(jsonOf(each.journal).value("state").toString() == QLatin1String("pending"), what);
            }
            // Proves that the settings really were lost here, as otherwise the retry would have
            // nothing to bring back. A kill in mid-transfer is left out, and no claim is made
            // about its state.
            if (each.failure != Failure::KillBeforeBackup && each.failure != Failure::KillMidTransfer)
                QVERIFY2(settingsOf(each.sim->state()) != settingsOf(onSite()), what);
            each.savedFirst = backupFile ? contentOf(each.file) : QByteArray();
        }

        // The plain retries, with whatever the devices hold now.
        for (Case &each : cases) {
            // Waits up to 10 seconds for the port, because the retry has to open the one the
            // stopped run was using.
            QVERIFY(QTest::qWaitFor([&] { return line::portIsFree(each.tty); }, 10000));
            // The old object is destroyed here; its program has already ended. All retries start
            // before the first is waited for, so they run side by side too.
            each.first = std::make_unique<Running>(each.plain << m_image);
            QVERIFY(each.first->started());
        }
        for (Case &each : cases) {
            const QByteArray what = each.what.toUtf8();
            const CliRig::Run retry = each.first->finish();
            QVERIFY2(retry.exitCode == 0, what + ": " + retry.err + " / " + retry.out);
            // Compared with the original settings, not with what the device held before the retry,
            // which may have been factory values.
            QVERIFY2(settingsOf(each.sim->state()) == settingsOf(onSite()),
                     what + ": " + settingsOf(each.sim->state()).toUtf8());
            QVERIFY2(each.sim->state().version == "1.06W", what);
            QVERIFY2(jsonOf(each.journal).value("state").toString() == QLatin1String("closed"), what);
            // A retry that saved afresh would replace the site's values with the factory ones.
            // After a kill before the backup there is no file yet, so that case is left out.
            if (backupFile && each.failure != Failure::KillBeforeBackup)
                QVERIFY2(contentOf(each.file) == each.savedFirst, what); // the only copy, untouched
            // Without --backup the path is taken from the journal, which also checks that the
            // closed entry still names a readable backup.
            const QString kept = backupFile ? each.file : jsonOf(each.journal).value("backup").toString();
            QVERIFY2(jsonOf(kept).value("meter_reading").toDouble() == 4711.252, what);
            QVERIFY2(jsonOf(kept).value("serial").toString() == each.serial, what);
            // The retry has to say which backup it uses. The case stopped before the backup has
            // none open and makes a new one.
            if (each.failure != Failure::KillBeforeBackup)
                QVERIFY2(
                    retry.out.contains("offene Sicherung eines früheren Updates verwendet: " + kept.toUtf8()),
                    what + ": " + retry.out);
        }
    }

    // Bad input ends with exit 2 before any device is touched, and nothing saved is overwritten.
    void badInputTouchesNoDevice_data()
    {
        QTest::addColumn<QStringList>("args"); // @ = the test's folder, IMAGE = the image
        QTest::addColumn<QString>("reason");
        QTest::newRow("another device's backup as --backup")
            << QStringList{"flash", "--port", "ttyUSB312", "--backup", "@/other.json", "IMAGE"}
            << "--backup @/other.json: Sicherung eines anderen Geräts (FT000311); sie wird nicht "
               "überschrieben.";
        QTest::newRow("a file that is no backup as --backup")
            << QStringList{"flash", "--port", "ttyUSB312", "--backup", "@/notes.json", "IMAGE"}
            << "--backup @/notes.json: die Datei gibt es schon und sie ist keine Sicherung";
        // The serial in the file decides, not its name or folder: it holds FT000311 while FT000312
        // is plugged in.
        QTest::newRow("restore from another device's backup")
            << QStringList{"restore", "--port", "ttyUSB312", "--from", "@/other.json"}
            << "restore: @/other.json: Sicherung eines anderen Geräts (FT000311), nicht von FT000312.";
        // One value no device can take refuses the whole backup, named with its key.
        QTest::newRow("restore from a backup with channel 2.5")
            << QStringList{"restore", "--port", "ttyUSB312", "--from", "@/channel.json"}
            << "restore: @/channel.json: unmöglicher Wert für channel: ganze Zahl von 1 bis 9 erwartet, "
               "nicht "
               "„2.5“; nichts geschrieben.";
        QTest::newRow("restore from a backup with address 300")
            << QStringList{"restore", "--port", "ttyUSB312", "--from", "@/address.json"}
            << "restore: @/address.json: unmöglicher Wert für address: ganze Zahl von 1 bis 255 erwartet, "
               "nicht „300“; nichts geschrieben.";
        // The file holds the number -5, but the message shows it with the four decimals used for
        // meter readings.
        QTest::newRow("restore from a backup with meter reading -5")
            << QStringList{"restore", "--port", "ttyUSB312", "--from", "@/meter.json"}
            << "restore: @/meter.json: unmöglicher Wert für meter_reading: Zahl von 0 bis 9999999.9999 "
               "erwartet, nicht „-5.0000“; nichts geschrieben.";
        QTest::newRow("restore from a file that is no backup")
            << QStringList{"restore", "--port", "ttyUSB312", "--from", "@/notes.json"}
            << "restore: @/notes.json: keine Sicherung eines Veltrana-Geräts.";
        // Chosen by serial with an empty data folder, so the search for a saved backup finds
        // nothing.
        QTest::newRow("restore without any backup") << QStringList{"restore", "--serial", "FT000312"}
                                                    << "restore: keine Sicherung für FT000312 gefunden";
        // "-1" must be taken as the option's value and then refused. Zero is allowed and means no
        // limit, so the range starts there.
        QTest::newRow("bootloader time-out not a number")
            << QStringList{"flash", "--port", "ttyUSB312", "--bootloader-timeout", "-1", "IMAGE"}
            << "flash: --bootloader-timeout erwartet Sekunden ab 0 (0 = ohne Grenze), nicht „-1“.";
    }

    void badInputTouchesNoDevice()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        DataHome home(dir.filePath(QStringLiteral("data")));
        // Takes its text by value, so the row stays unchanged, and serves both the arguments and
        // the expected message, which quotes the same paths.
        const auto here = [&](QString text) {
            return text.replace(QLatin1Char('@'), dir.path()).replace(QStringLiteral("IMAGE"), m_image);
        };
        QJsonObject other{{"firmware", "1.05"},   {"variant", "W"},       {"protocol", 1},
                          {"address", 7},         {"serial", "FT000311"}, {"port", "ttyUSB311"},
                          {"meter_reading", 12.5}};
        // Kept as bytes, so that the final comparison notices any rewriting, even one with equal
        // contents in another layout.
        const QByteArray otherText = QJsonDocument(other).toJson();
        QFile otherFile(dir.filePath(QStringLiteral("other.json")));
        QVERIFY(otherFile.open(QIODevice::WriteOnly) && otherFile.write(otherText) == otherText.size());
        otherFile.close();
        // Valid JSON without any of a backup's keys: parsing alone must not be enough to accept a
        // file.
        QFile notes(dir.filePath(QStringLiteral("notes.json")));
        QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("{\"todo\": 1}\n") > 0);
        notes.close();
        // This device's own backups, each with one impossible value.
        const QList<QPair<QString, QJsonValue>> impossible = {
            {"channel", 2.5}, {"address", 300}, {"meter_reading", -5}};
        for (const auto &[key, value] : impossible) {
            QJsonObject mine{{"firmware", "1.05"},    {"variant", "W"},       {"protocol", 1},
                             {"address", 7},          {"serial", "FT000312"}, {"port", "ttyUSB312"},
                             {"meter_reading", 12.5}, {"channel", 3}};
            // Replaces the good value under the same key, for example channel 3 by 2.5, so exactly
            // one value per file is impossible.
            mine.insert(key, value);
            const QString name = key == QLatin1String("meter_reading") ? QStringLiteral("meter") : key;
            QFile file(dir.filePath(name + QStringLiteral(".json")));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(mine).toJson()) > 0);
        }
        CliRig rig;
        // The device is really plugged in, so an empty frame list below means that the program
        // held back, not that there was nobody to talk to.
        SimDevice *sim = rig.plugFlashable(QStringLiteral("ttyUSB312"), onSite(), true);
        QVERIFY(sim);
        QStringList given;
        for (const QString &arg : args)
            given << here(arg);
        const CliRig::Run run = CliRig::run(given);
        QCOMPARE(run.exitCode, 2);
        // One line of error and no normal output. The reason is compared from the start of that
        // line, and more text may follow it.
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.startsWith("veltrana-cli: " + here(reason).toUtf8()), run.err.constData());
        QVERIFY(run.out.isEmpty());
        QVERIFY(sim->frames().isEmpty()); // not even the identify command
        QCOMPARE(contentOf(dir.filePath(QStringLiteral("other.json"))), otherText);
        QCOMPARE(contentOf(dir.filePath(QStringLiteral("notes.json"))), QByteArray("{\"todo\": 1}\n"));
    }

    // After a wrong image the device runs on factory values; restore --list shows the pending backup,
    // --dry-run shows what differs and writes nothing, restore writes it back and closes the entry.
    void restoreAfterWrongImage()
    {
        const QString tty = QStringLiteral("ttyUSB313");
        QTemporaryDir dir;
        DataHome home(dir.filePath(QStringLiteral("data")));
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        // The version check fails after the flash, so this run leaves a device with factory values
        // and an open journal entry for the steps below.
        QCOMPARE(CliRig::run({"flash", "--port", tty, "--expect-version", "1.07", m_image}, 120000).exitCode,
                 1);
        // A copy of the state, kept to show later that the dry run changed nothing.
        const SimDevice::State factory = sim->state();
        QVERIFY(settingsOf(factory) != settingsOf(onSite()));

        const CliRig::Run listed = CliRig::run({"restore", "--list", "--serial", "FT000313", "--json"});
        QCOMPARE(listed.exitCode, 0);
        const QJsonArray rows = QJsonDocument::fromJson(listed.out).array();
        QCOMPARE(rows.size(), 1);
        const QJsonObject row = rows.first().toObject();
        QCOMPARE(row.value("serial").toString(), QStringLiteral("FT000313"));
        // The backup records the firmware that ran before the flash, 1.05, not the one on the
        // device now.
        QCOMPARE(row.value("firmware").toString(), QStringLiteral("1.05"));
        QCOMPARE(row.value("meter_reading").toDouble(), 4711.252);
        QVERIFY(row.value("pending").toBool());
        const QString backup = row.value("path").toString();
        // The text listing must show the same backup: serial, firmware, reading with four
        // decimals, the mark for an open entry and the path.
        const CliRig::Run listedText = CliRig::run({"restore", "--list"});
        QVERIFY2(listedText.out.contains("  FT000313  1.05  4711.2520  offen  " + backup.toUtf8() + "\n"),
                 listedText.out.constData());

        // Drops the frames of the flash, so that the count below covers the dry run alone.
        sim->clearFrames();
        const CliRig::Run dry = CliRig::run({"restore", "--port", tty, "--dry-run"});
        QVERIFY2(dry.exitCode == 0, dry.err.constData());
        // Each line reads from the device's value to the saved one. The same list is used for the
        // dry run and the real restore, so the preview must match what is then written.
        const QStringList differences{"impulses: 100 -> 200", "meter_reading: 0.0000 -> 4711.2520",
                                      "address: 1 -> 12",     "channel: 1 -> 5",
                                      "tx_power: 0 -> 2",     "rx_gain: 0 -> 1"};
        QVERIFY2(dry.out.contains(
                     ("Abweichungen (--dry-run, nicht zurückgeschrieben):\n" + differences.join('\n') + "\n")
                         .toUtf8()),
                 dry.out.constData());
        QCOMPARE(setsIn(sim->frames()), 0);
        QCOMPARE(settingsOf(sim->state()), settingsOf(factory));

        const CliRig::Run restored = CliRig::run({"restore", "--port", tty, "--json"});
        QVERIFY2(restored.exitCode == 0, restored.err.constData());
        const QJsonObject result = QJsonDocument::fromJson(restored.out).object();
        QCOMPARE(result.value("backup").toString(), backup);
        // Tells that the backup was still open when restore picked it; that the entry is closed
        // afterwards is checked through the listing below.
        QVERIFY(result.value("pending").toBool());
        QStringList written;
        for (const QJsonValue &change : result.value("changes").toArray())
            written << change.toString();
        QCOMPARE(written, differences);
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        const CliRig::Run after = CliRig::run({"restore", "--list", "--serial", "FT000313", "--json"});
        // The backup remains in the list after the restore and has only lost its pending mark.
        QVERIFY(!QJsonDocument::fromJson(after.out).array().first().toObject().value("pending").toBool());
    }

    // Nobody holds the keys: the bootloader never announces itself. The device fails after the time given,
    // alone and in a station, whose --timeout still ends it.
    void bootloaderNeverAnnounces_data()
    {
        QTest::addColumn<bool>("station");
        QTest::newRow("alone") << false;
        QTest::newRow("station") << true;
    }

    void bootloaderNeverAnnounces()
    {
        QFETCH(bool, station);
        const QString tty = station ? QStringLiteral("ttyUSB315") : QStringLiteral("ttyUSB314");
        // In a station the progress lines carry the serial as well, because several devices can
        // share the output; for a single port the tty name is enough.
        const QString name = station ? QStringLiteral("ttyUSB315 (FT000315)") : QStringLiteral("ttyUSB314");
        QTemporaryDir dir;
        DataHome home(dir.filePath(QStringLiteral("data")));
        CliRig rig;
        // Not plugged as a flashable device, so the request for the bootloader goes unanswered and
        // the 2 seconds run out.
        SimDevice *sim = rig.plugDevice(tty, onSite()); // stays in its firmware
        QVERIFY(sim);
        QStringList args{"flash", "--bootloader-timeout", "2"};
        // The station's own --timeout is given too: it must still end the station after its device
        // has failed.
        args << (station ? QStringList{"--wait", "--timeout", "2"} : QStringList{"--port", tty});
        QElapsedTimer clock;
        clock.start();
        const CliRig::Run run = CliRig::run(args << m_image, 120000);
        QCOMPARE(run.exitCode, 1);
        const QString reason = QStringLiteral("Bootloader meldet sich nicht (keine Antwort in 2 s nach der "
                                              "Aufforderung, beide Tasten zu halten). Die Firmware wurde "
                                              "nicht angetastet.");
        // The error line names the serial in both modes: the last three digits of ttyUSB315 give
        // FT000315.
        QCOMPARE(run.errLines().first(),
                 QStringLiteral("%1 (FT%2): %3").arg(tty, "000" + tty.right(3), reason));
        const QString out = QString::fromUtf8(run.out);
        // The operator sees the device's own lines under its name, the station's end too.
        QVERIFY2(out.contains(name + ": Einstellungen gesichert: "), qPrintable(out));
        QVERIFY2(out.contains(name + ": Halten Sie beide Tasten gedrückt"), qPrintable(out));
        if (station)
            QVERIFY2(out.contains(name + ": fertig, fehlgeschlagen\n"), qPrintable(out));
        // The failure comes before anything is transferred, so the settings are untouched and the
        // port must be free for another attempt.
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        QVERIFY(line::portIsFree(tty));
    }

    // A pending entry whose backup was removed cannot give the settings back: nothing is flashed, with
    // --allow-no-backup neither, until the user closes the entry; then a new backup and entry take its place.
    void pendingBackupLost()
    {
        const QString tty = QStringLiteral("ttyUSB317");
        QTemporaryDir dir;
        DataHome home(dir.filePath(QStringLiteral("data")));
        const QString journal = dir.filePath(QStringLiteral("data/veltrana-configtool/journal"));
        QVERIFY(QDir().mkpath(journal));
        // This path is never created, so the journal entry written below points to a backup that
        // does not exist.
        const QString gone = dir.filePath(QStringLiteral("removed.json"));
        QFile entry(journal + "/FT000317.json");
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write(QJsonDocument(QJsonObject{{"serial", "FT000317"},
                                              {"state", "pending"},
                                              {"backup", gone},
                                              {"firmware_before", "1.05"},
                                              {"since", "2026-12-01T10:00:00Z"}})
                        .toJson());
        entry.close();
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        // --allow-no-backup must not help: it does not close an open entry, and flashing would
        // give up the settings that entry stands for.
        for (const QStringList &extra : {QStringList(), QStringList{"--allow-no-backup"}}) {
            const CliRig::Run refused =
                CliRig::run(QStringList{"flash", "--port", tty} + extra << m_image, 120000);
            QCOMPARE(refused.exitCode, 1);
            QVERIFY2(refused.err.startsWith("ttyUSB317 (FT000317): Offene Sicherung nicht lesbar: " +
                                            gone.toUtf8()),
                     refused.err.constData());
            QVERIFY2(refused.err.contains("--discard-pending"), refused.err.constData());
            // No frame at all: the refusal comes from the journal, before the device is spoken to.
            QVERIFY(sim->frames().isEmpty());
        }

        // Closing the entry is the user's decision. The run then saves the current settings
        // afresh, flashes and writes them back.
        const CliRig::Run run = CliRig::run({"flash", "--port", tty, "--discard-pending", m_image}, 120000);
        QVERIFY2(run.exitCode == 0, run.err + " / " + run.out);
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        const QJsonObject closed = jsonOf(journal + "/FT000317.json");
        QCOMPARE(closed.value("state").toString(), QStringLiteral("closed"));
        // The entry must name the new backup; with the old path it would still point to the
        // missing file.
        QVERIFY(closed.value("backup").toString() != gone);
        QCOMPARE(jsonOf(closed.value("backup").toString()).value("meter_reading").toDouble(), 4711.252);
    }

    // A pending backup with a value no device can take could not go back after the flash: nothing is flashed,
    // the entry stays for its own device.
    void impossiblePendingBackupFlashesNothing()
    {
        const QString tty = QStringLiteral("ttyUSB318");
        QTemporaryDir dir;
        DataHome home(dir.filePath(QStringLiteral("data")));
        const QString journal = dir.filePath(QStringLiteral("data/veltrana-configtool/journal"));
        QVERIFY(QDir().mkpath(journal));
        const QString backup = dir.filePath(QStringLiteral("FT000318-20261201T100000Z.json"));
        QFile saved(backup);
        QVERIFY(saved.open(QIODevice::WriteOnly));
        // Serial and reading fit the plugged device and channel is the one impossible value, so
        // the refusal cannot come from the ownership check.
        saved.write(QJsonDocument(QJsonObject{{"firmware", "1.05"},
                                              {"variant", "W"},
                                              {"serial", "FT000318"},
                                              {"port", tty},
                                              {"protocol", 1},
                                              {"impulses", 200},
                                              {"meter_reading", 4711.252},
                                              {"address", 12},
                                              {"channel", 2.5},
                                              {"saved", "2026-12-01T10:00:00Z"}})
                        .toJson());
        saved.close();
        QFile entry(journal + "/FT000318.json");
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write(QJsonDocument(QJsonObject{{"serial", "FT000318"},
                                              {"state", "pending"},
                                              {"backup", backup},
                                              {"firmware_before", "1.05"},
                                              {"since", "2026-12-01T10:00:00Z"}})
                        .toJson());
        entry.close();
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        // Remembered so that an unchanged version can prove that no image was transferred.
        const QByteArray version = sim->state().version;
        const CliRig::Run refused = CliRig::run({"flash", "--port", tty, m_image}, 120000);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(backup.toUtf8() +
                                      ": unmöglicher Wert für channel: ganze Zahl von 1 bis 9 "
                                      "erwartet, nicht „2.5“. Nichts geflasht."),
                 refused.err.constData());
        QCOMPARE(sim->state().version, version);
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        // Counts write commands instead of demanding silence, so reading the device first would be
        // allowed, unlike with a missing backup.
        QCOMPARE(setsIn(sim->frames()), 0);
        // The entry must stay open after the refusal, otherwise a later run would no longer know
        // that this device has a backup waiting.
        QCOMPARE(jsonOf(journal + "/FT000318.json").value("state").toString(), QStringLiteral("pending"));
    }

    // Backups and the journal hold meter readings: the owner's alone, whatever the umask (022 here).
    void privateFiles()
    {
        const QString tty = QStringLiteral("ttyUSB316");
        QTemporaryDir dir;
        DataHome home(dir.filePath(QStringLiteral("data")));
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        // A complete, successful flash creates both the backup and the journal entry whose modes
        // are checked below.
        const CliRig::Run run = CliRig::run({"flash", "--port", tty, m_image}, 120000);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QString data = dir.filePath(QStringLiteral("data/veltrana-configtool"));
        const QStringList saved = QDir(data + "/backups").entryList({"*.json"}, QDir::Files);
        QCOMPARE(saved.size(), 1);
        // The mask keeps the set-id and sticky bits besides the permissions, so a stray one fails
        // the check. A missing file gives -1, which equals no expected mode.
        const auto mode = [](const QString &path) {
            struct stat info;
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        // With umask 022 a folder made the ordinary way would get 0755 and a file 0644, so these
        // values show that the tool sets the modes itself.
        QCOMPARE(mode(data + "/backups"), 0700);
        QCOMPARE(mode(data + "/backups/" + saved.first()), 0600);
        QCOMPARE(mode(data + "/journal"), 0700);
        QCOMPARE(mode(data + "/journal/FT000316.json"), 0600);
        // Nothing half-written stays beside them.
        QCOMPARE(QDir(data + "/backups").entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

private:
    QTemporaryDir m_dir;
    // Path of the image, filled once in initTestCase() and handed to the programs as their last
    // argument.
    QString m_image;
};

QTEST_GUILESS_MAIN(TestCliFlashRetry)
#include "tst_cli_flash_retry.moc"
