// Where veltrana-cli cannot be sure, it fails safe: a pending entry is used only for a device the interrupted
// update can explain, a damaged journal stops every update, a firmware of another variant is no success, an
// update that never started leaves nothing pending, restore writes another device's backup only when told,
// and a run killed right after any file-system step on backup or journal loses nothing. tty names:
// ttyUSB450-509.
#include "clirig.h"
#include "flashrig.h"
#include "serialtalk.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// A backup as flash writes it, of onSite() unless `values` says otherwise.
QJsonObject backupOf(const QString &serial, const QDateTime &saved, const QJsonObject &values = {})
{
    QJsonObject object{{"firmware", "1.05"},
                       {"variant", "W"},
                       {"protocol", 1},
                       {"impulses", 200},
                       {"meter_reading", 4711.252},
                       {"address", 12},
                       {"channel", 5},
                       {"tx_power", 2},
                       {"rx_gain", 1},
                       {"port", "ttyUSB"},
                       {"saved", isoUtc(saved)}};
    if (!serial.isEmpty())
        object.insert("serial", serial);
    for (auto it = values.begin(); it != values.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QByteArray journalOf(const QString &serial, const QString &backup, const QString &state = "pending")
{
    return QJsonDocument(QJsonObject{{"serial", serial},
                                     {"state", state},
                                     {"backup", backup},
                                     {"firmware_before", "1.05"},
                                     {"image", "fw.hex"},
                                     {"since", isoUtc(QDateTime::currentDateTimeUtc().addSecs(-3600))}})
        .toJson();
}

// A running veltrana-cli, optionally with the crash point preloaded in front of the bench's preloads.
class Running
{
public:
    explicit Running(const QStringList &args, const QMap<QString, QString> &crash = {})
    {
        if (!crash.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("LD_PRELOAD",
                               QStringLiteral(VELTRANA_CRASHPOINT) + ":" + environment.value("LD_PRELOAD"));
            for (auto it = crash.begin(); it != crash.end(); ++it)
                environment.insert(it.key(), it.value());
            m_process.setProcessEnvironment(environment);
        }
        CliRig::start(m_process, args);
    }
    ~Running()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool started() { return m_process.waitForStarted(); }
    QByteArray out()
    {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    CliRig::Run finish() { return CliRig::finish(m_process, 180000); }
    bool crashed() const { return m_process.exitStatus() == QProcess::CrashExit; }

private:
    QProcess m_process;
    QByteArray m_out;
};

} // namespace

class TestCliFlashFailsafe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_image = smallImage(m_dir);
        QVERIFY(!m_image.isEmpty());
    }

    // A pending entry of device A on the adapter; the device on the cable is A after the interrupted update
    // (restarted at 0 m³, erased, counted on) or another device B. B is refused untouched; --discard-pending
    // closes A's entry, keeps A's file and flashes B with a backup of its own.
    void otherDeviceOnTheCable_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<double>("meter");     // the device's meter reading
        QTest::addColumn<int>("address");      // the device's address
        QTest::addColumn<QStringList>("args"); // the command, IMAGE for the image
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("refused");      // nothing written or flashed
        QTest::addColumn<double>("meterAfter"); // and the address after, below
        QTest::addColumn<int>("addressAfter");
        QTest::addColumn<QString>("journalAfter");
        const QStringList flash{"flash", "IMAGE"};
        const QStringList restore{"restore"};
        QTest::newRow("another device: flash refused")
            << "ttyUSB450" << 12345.6789 << 17 << flash << 1 << true << 12345.6789 << 17 << "pending";
        QTest::newRow("another device: restore refused")
            << "ttyUSB451" << 12345.6789 << 17 << restore << 1 << true << 12345.6789 << 17 << "pending";
        QTest::newRow("another device below the backup's reading: flash refused")
            << "ttyUSB452" << 4000.5 << 12 << flash << 1 << true << 4000.5 << 12 << "pending";
        QTest::newRow("another device, --discard-pending: flashed with its own backup")
            << "ttyUSB453" << 12345.6789 << 17 << (QStringList(flash) << "--discard-pending") << 0 << false
            << 12345.6789 << 17 << "closed";
        QTest::newRow("the same device restarted at 0 m³: flashed, the backup's values back")
            << "ttyUSB454" << 0.0 << 1 << flash << 0 << false << 4711.252 << 12 << "closed";
        QTest::newRow("the same device with the erased reading: restored")
            << "ttyUSB455" << 4294967.295 << 1 << restore << 0 << false << 4711.252 << 12 << "closed";
        QTest::newRow("the same device counted on since: restored, the reading stays")
            << "ttyUSB456" << 4714.5 << 1 << restore << 0 << false << 4714.5 << 12 << "closed";
    }

    void otherDeviceOnTheCable()
    {
        QFETCH(QString, tty);
        QFETCH(double, meter);
        QFETCH(int, address);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(bool, refused);
        QFETCH(double, meterAfter);
        QFETCH(int, addressAfter);
        QFETCH(QString, journalAfter);
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        const QString serial = serialOf(tty);
        const QString backupA = home.backups() + "/" + serial + "-A.json";
        QVERIFY(writeFile(
            backupA,
            QJsonDocument(backupOf(serial, QDateTime::currentDateTimeUtc().addSecs(-3600))).toJson()));
        QVERIFY(writeFile(home.journal(serial), journalOf(serial, backupA)));
        const QByteArray backupBefore = contentOf(backupA);
        const QByteArray journalBefore = contentOf(home.journal(serial));
        CliRig rig;
        SimDevice::State device = onSite();
        device.meterReading = meter;
        device.address = address;
        SimDevice *sim = rig.plugFlashable(tty, device, true);
        QVERIFY(sim);
        QStringList given{args.first(), "--port", tty};
        for (const QString &arg : args.mid(1))
            given << (arg == "IMAGE" ? m_image : arg);
        const CliRig::Run run = CliRig::run(given, 180000);
        QVERIFY2(run.exitCode == exitCode, run.err + " / " + run.out);
        if (refused) {
            QCOMPARE(run.errLines().size(), 1);
            const QString expected =
                QStringLiteral(
                    "%1 (%2): Anderes Gerät am Kabel: die offene Sicherung %3 ist von einem Gerät "
                    "mit Adresse 12 und Zählerstand 4711.2520, dieses Gerät hat Adresse %4 und "
                    "Zählerstand %5. Nichts geschrieben, nichts geflasht; die Sicherung bleibt offen "
                    "für ihr Gerät. (--discard-pending schließt den offenen Eintrag, die "
                    "Sicherungsdatei bleibt)")
                    .arg(tty, serial, backupA)
                    .arg(address)
                    .arg(meter, 0, 'f', 4);
            QCOMPARE(run.errLines().first(), expected);
            QCOMPARE(setsIn(sim->frames()), 0);
            QCOMPARE(sim->state().version, QByteArray("1.05W")); // not flashed
            QCOMPARE(contentOf(home.journal(serial)), journalBefore);
        }
        QCOMPARE(sim->state().meterReading, meterAfter);
        QCOMPARE(sim->state().address, addressAfter);
        QCOMPARE(sim->state().channel, 5);
        QCOMPARE(jsonOf(home.journal(serial)).value("state").toString(), journalAfter);
        QCOMPARE(contentOf(backupA), backupBefore); // A's values stay for A
        if (args.contains("--discard-pending")) {
            QVERIFY2(run.out.contains("Offener Eintrag geschlossen (--discard-pending)"),
                     run.out.constData());
            const QString own = jsonOf(home.journal(serial)).value("backup").toString();
            QVERIFY(own != backupA);
            QCOMPARE(jsonOf(own).value("meter_reading").toDouble(), 12345.6789);
            QCOMPARE(jsonOf(own).value("address").toInt(), 17);
        }
    }

    // A journal file the tool cannot read counts as a pending entry whose backup cannot be read: flash and
    // restore touch nothing and name the file and the way out, --allow-no-backup changes nothing;
    // --discard-pending replaces the file with a closed entry and the flash goes on with a new backup.
    void damagedJournal_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QString>("why");
        QTest::newRow("bad JSON") << "ttyUSB457" << QByteArray("{\"serial\": \"FT000457\", \"state\": \"pen")
                                  << "kein JSON";
        QTest::newRow("too large") << "ttyUSB458" << QByteArray(70000, ' ') + journalOf("FT000458", "/x.json")
                                   << "größer als 65536 Bytes";
        QTest::newRow("not UTF-8") << "ttyUSB459"
                                   << journalOf("FT000459", "/x.json").replace("1.05", "1.05\xff\xfe")
                                   << "kein JSON";
        QTest::newRow("unknown state")
            << "ttyUSB460" << journalOf("FT000460", "/x.json", "Pending") << "unbekannter Zustand „Pending“";
        QTest::newRow("another serial in the file")
            << "ttyUSB461" << journalOf("FT000999", "/x.json") << "Eintrag für FT000999, nicht FT000461";
    }

    void damagedJournal()
    {
        QFETCH(QString, tty);
        QFETCH(QByteArray, journal);
        QFETCH(QString, why);
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        const QString serial = serialOf(tty);
        QVERIFY(writeFile(home.journal(serial), journal));
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        const QString reason = QStringLiteral("Journal %1 nicht lesbar (").arg(home.journal(serial));
        const QByteArray way = "(--discard-pending schließt den offenen Eintrag, die Sicherungsdatei bleibt)";
        const CliRig::Run flash = CliRig::run({"flash", "--port", tty, "--allow-no-backup", m_image}, 180000);
        QCOMPARE(flash.exitCode, 1);
        QVERIFY2(flash.err.contains(reason.toUtf8()) && flash.err.contains(why.toUtf8()) &&
                     flash.err.contains(way),
                 flash.err.constData());
        const CliRig::Run restore = CliRig::run({"restore", "--port", tty});
        QCOMPARE(restore.exitCode, 2);
        QVERIFY2(restore.err.contains(reason.toUtf8()) && restore.err.contains(way), restore.err.constData());
        QVERIFY(sim->frames().isEmpty()); // not even the identify command
        QCOMPARE(contentOf(home.journal(serial)), journal);

        const CliRig::Run discarded =
            CliRig::run({"flash", "--port", tty, "--discard-pending", m_image}, 180000);
        QVERIFY2(discarded.exitCode == 0, discarded.err + " / " + discarded.out);
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        QCOMPARE(jsonOf(home.journal(serial)).value("state").toString(), QStringLiteral("closed"));
    }

    // A pending backup that cannot be read is no silent device without a backup: --allow-no-backup does not
    // go past it, --discard-pending does.
    void unreadablePendingBackup()
    {
        const QString tty = QStringLiteral("ttyUSB462");
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        const QString gone = dir.filePath("unmounted-stick/FT000462.json");
        QVERIFY(writeFile(home.journal("FT000462"), journalOf("FT000462", gone)));
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        const CliRig::Run refused =
            CliRig::run({"flash", "--port", tty, "--allow-no-backup", m_image}, 180000);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(
            refused.err.startsWith("ttyUSB462 (FT000462): Offene Sicherung nicht lesbar: " + gone.toUtf8()),
            refused.err.constData());
        QVERIFY2(refused.err.contains("--discard-pending"), refused.err.constData());
        QVERIFY(sim->frames().isEmpty());
        QCOMPARE(jsonOf(home.journal("FT000462")).value("state").toString(), QStringLiteral("pending"));
    }

    // A firmware of another variant comes back (a W device flashed with a basic image): no success, what it
    // can take is written, the entry stays; the right image then brings every setting back.
    void variantChange_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<QStringList>("expect");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("written"); // the settings the basic firmware can take went back
        QTest::newRow("basic image") << "ttyUSB463" << QStringList()
                                     << "Variante nach dem Update: basic statt W." << true;
        QTest::newRow("--expect-version 1.06W")
            << "ttyUSB464" << QStringList{"--expect-version", "1.06W"}
            << "Firmware 1.06 (basic) statt der erwarteten 1.06W nach dem "
               "Update."
            << false;
    }

    void variantChange()
    {
        QFETCH(QString, tty);
        QFETCH(QStringList, expect);
        QFETCH(QString, error);
        QFETCH(bool, written);
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        // The image decides the variant the firmware comes back as.
        auto comesBackAs = std::make_shared<SimDevice::Variant>(SimDevice::Variant::Basic);
        rig.bench().follow(tty, [sim, comesBackAs](SimBootloader &) {
            SimDevice::State state = sim->state();
            state.variant = *comesBackAs;
            sim->setState(state);
        });
        const CliRig::Run wrong =
            CliRig::run(QStringList{"flash", "--port", tty} + expect << m_image, 180000);
        QCOMPARE(wrong.exitCode, 1);
        QVERIFY2(wrong.err.contains(error.toUtf8()), wrong.err.constData());
        QCOMPARE(sim->state().version, QByteArray("1.06"));
        QCOMPARE(sim->state().meterReading, written ? 4711.252 : 0.0); // the basic firmware has no address
        QCOMPARE(sim->state().address, 1);
        const QString journal = home.journal(serialOf(tty));
        QCOMPARE(jsonOf(journal).value("state").toString(), QStringLiteral("pending"));

        *comesBackAs = SimDevice::Variant::W;
        const CliRig::Run right =
            CliRig::run(QStringList{"flash", "--port", tty} + expect << m_image, 180000);
        QVERIFY2(right.exitCode == 0, right.err + " / " + right.out);
        QCOMPARE(sim->state().version, QByteArray("1.06W"));
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        QCOMPARE(jsonOf(journal).value("state").toString(), QStringLiteral("closed"));
    }

    // "FLASH" never went out: the entry the run opened is closed again, so a setting changed afterwards stays
    // through the next good flash.
    void neverStartedLeavesNothingPending_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<bool>("interrupt"); // Ctrl-C while the keys are awaited, else the bootloader's limit
        QTest::newRow("bootloader silent") << "ttyUSB465" << false;
        QTest::newRow("Ctrl-C before the bootloader came") << "ttyUSB466" << true;
    }

    void neverStartedLeavesNothingPending()
    {
        QFETCH(QString, tty);
        QFETCH(bool, interrupt);
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        CliRig rig;
        SimDevice *sim = rig.plugDevice(tty, onSite()); // nobody holds the keys: it stays in its firmware
        QVERIFY(sim);
        Running first({"flash", "--port", tty, "--bootloader-timeout", interrupt ? "0" : "2", m_image});
        QVERIFY(first.started());
        if (interrupt) {
            QVERIFY(QTest::qWaitFor([&] { return first.out().contains("Halten Sie beide Tasten"); }, 60000));
            first.signal(SIGINT);
        }
        const CliRig::Run failed = first.finish();
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.err.contains("Die Firmware wurde nicht angetastet."), failed.err.constData());
        const QString journal = home.journal(serialOf(tty));
        QCOMPARE(jsonOf(journal).value("state").toString(), QStringLiteral("closed"));

        QCOMPARE(CliRig::run({"write", "--port", tty, "address=42"}).exitCode, 0);
        rig.bench().follow(tty);
        rig.bench().handover(tty)->setResetsSettingsOnFlash(true);
        const CliRig::Run good = CliRig::run({"flash", "--port", tty, m_image}, 180000);
        QVERIFY2(good.exitCode == 0, good.err + " / " + good.out);
        QCOMPARE(sim->state().version, QByteArray("1.06W"));
        QCOMPARE(sim->state().address, 42);
        QCOMPARE(sim->state().meterReading, 4711.252);
    }

    // After a good transfer the device refuses a setting, or says yes and does not keep it: the entry stays
    // pending and the retry brings every setting back.
    void writeBackFailsKeepsEntry_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<bool>("refuses");
        QTest::addColumn<QString>("error");
        QTest::newRow("refused") << "ttyUSB467" << true
                                 << "Wiederherstellung: address=12: vom Gerät abgelehnt (VALUE_NOT_VALID).";
        QTest::newRow("acknowledged, not stored")
            << "ttyUSB468" << false
            << "Wiederherstellung: Wert nach dem Zurückschreiben nicht übernommen: address";
    }

    void writeBackFailsKeepsEntry()
    {
        QFETCH(QString, tty);
        QFETCH(bool, refuses);
        QFETCH(QString, error);
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        sim->setResponder([refuses](const QByteArray &frame) -> std::optional<QByteArray> {
            if (!frame.startsWith("/?!SETDEVADDR!"))
                return std::nullopt;
            return refuses ? QByteArray("VALUE_NOT_VALID") : QByteArray("ACK\r\n");
        });
        const CliRig::Run first = CliRig::run({"flash", "--port", tty, m_image}, 180000);
        QCOMPARE(first.exitCode, 1);
        QVERIFY2(first.err.contains(error.toUtf8()), first.err.constData());
        QVERIFY(sim->state().address != 12);
        const QString journal = home.journal(serialOf(tty));
        QCOMPARE(jsonOf(journal).value("state").toString(), QStringLiteral("pending"));

        sim->setResponder({});
        const CliRig::Run retry = CliRig::run({"flash", "--port", tty, m_image}, 180000);
        QVERIFY2(retry.exitCode == 0, retry.err + " / " + retry.out);
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        QCOMPARE(jsonOf(journal).value("state").toString(), QStringLiteral("closed"));
    }

    // The journal cannot be written (its folder is a file): nothing is flashed, the backup is there.
    void journalCannotBeWritten()
    {
        const QString tty = QStringLiteral("ttyUSB469");
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        const QString folder = dir.filePath("data/veltrana-configtool/journal");
        QVERIFY(writeFile(folder, "not a folder\n"));
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        const CliRig::Run run = CliRig::run({"flash", "--port", tty, m_image}, 180000);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(
            run.err.contains("Journal " + folder.toUtf8() + "/FT000469.json: kann nicht geschrieben werden"),
            run.err.constData());
        QVERIFY2(run.err.contains("Nichts geflasht."), run.err.constData());
        QCOMPARE(sim->state().version, QByteArray("1.05W"));
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        QCOMPARE(QDir(home.backups()).entryList({"FT000469-*.json"}, QDir::Files).size(), 1);
    }

    // A backup of the device is never written over: in a folder, backups named for the seconds the run may
    // take stay as they were and the run's gets a name of its own; a --backup FILE of the device (left by a
    // run that ended before its entry) is used only while the device still holds its values.
    void existingBackupNotOverwritten_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<bool>("file");
        QTest::addColumn<int>("address"); // in the existing backups
        QTest::addColumn<int>("exitCode");
        QTest::newRow("in the folder") << "ttyUSB470" << false << 99 << 0;
        QTest::newRow("--backup FILE with the device's values: used") << "ttyUSB478" << true << 12 << 0;
        QTest::newRow("--backup FILE with other values: refused") << "ttyUSB479" << true << 99 << 1;
    }

    void existingBackupNotOverwritten()
    {
        QFETCH(QString, tty);
        QFETCH(bool, file);
        QFETCH(int, address);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        const QString serial = serialOf(tty);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QMap<QString, QByteArray> earlier;
        for (int second = 0; second < (file ? 1 : 120); ++second) {
            const QDateTime at = now.addSecs(second);
            const QString path = file ? dir.filePath("site.json")
                                      : home.backups() + "/" + serial + "-" +
                                            at.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")) + ".json";
            earlier.insert(path, QJsonDocument(backupOf(serial, at, {{"address", address}})).toJson());
            QVERIFY(writeFile(path, earlier.value(path)));
        }
        CliRig rig;
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true);
        QVERIFY(sim);
        QStringList args{"flash", "--port", tty};
        if (file)
            args << "--backup" << dir.filePath("site.json");
        const CliRig::Run run = CliRig::run(args << m_image, 180000);
        QVERIFY2(run.exitCode == exitCode, run.err + " / " + run.out);
        for (auto it = earlier.begin(); it != earlier.end(); ++it)
            QVERIFY2(contentOf(it.key()) == it.value(), qPrintable(it.key()));
        if (exitCode != 0) {
            QVERIFY2(run.err.contains("mit anderen Werten als das Gerät; sie wird nicht überschrieben."),
                     run.err.constData());
            QCOMPARE(sim->state().version, QByteArray("1.05W"));
            QVERIFY(!QFileInfo::exists(home.journal(serial)));
            return;
        }
        const QString own = jsonOf(home.journal(serial)).value("backup").toString();
        QVERIFY2(file == earlier.contains(own), qPrintable(own));
        QCOMPARE(jsonOf(own).value("address").toInt(), 12);
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
    }

    // restore closes an entry only with that entry's own backup written back whole; a backup of no or another
    // serial goes to one named device with --other-device only; a backup dated in the future is never the
    // newest on its own.
    void restoreChoosesOnlyItsOwn_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<QStringList>("args"); // after "restore"; OTHER, OLD, FUTURE name the files
        QTest::addColumn<bool>("pending");     // an entry with the OLD backup is pending before
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // in standard error (exit != 0) or output
        QTest::addColumn<int>("addressAfter");
        QTest::addColumn<QString>("journalAfter"); // empty: no journal file
        QTest::newRow("--from another backup of the device: the entry stays")
            << "ttyUSB471" << QStringList{"--port", "ttyUSB471", "--from", "NEWER"} << true << 0
            << "Offener Eintrag bleibt offen: er nennt eine andere Sicherung (OLD).\n"
            << 33 << "pending";
        QTest::newRow("the pending backup: the entry closes")
            << "ttyUSB471" << QStringList{"--port", "ttyUSB471"} << true << 0 << "address: 1 -> 12" << 12
            << "closed";
        QTest::newRow("a backup without serial: refused")
            << "ttyUSB472" << QStringList{"--port", "ttyUSB472", "--from", "NOSERIAL"} << false << 2
            << "Sicherung ohne Seriennummer" << 1 << "";
        QTest::newRow("a backup without serial, --other-device under --all: refused")
            << "ttyUSB472" << QStringList{"--all", "--from", "NOSERIAL", "--other-device"} << false << 2
            << "--other-device braucht --from DATEI und genau ein Gerät" << 1 << "";
        QTest::newRow("another device's backup, --port and --other-device: written")
            << "ttyUSB473" << QStringList{"--port", "ttyUSB473", "--from", "OTHER", "--other-device"} << false
            << 0 << "address: 1 -> 77" << 77 << "";
        QTest::newRow("only a backup dated in the future: refused")
            << "ttyUSB474" << QStringList{"--port", "ttyUSB474"} << false << 2
            << "nur Sicherungen mit einer Zeit in der Zukunft: FUTURE" << 1 << "";
        QTest::newRow("a backup dated in the future and an older one: the older")
            << "ttyUSB475" << QStringList{"--port", "ttyUSB475"} << false << 0 << "address: 1 -> 12" << 12
            << "";
        QTest::newRow("the future backup named: its age counts as 0")
            << "ttyUSB476" << QStringList{"--port", "ttyUSB476", "--from", "FUTURE"} << false << 0
            << "Sicherung mit einer Zeit in der Zukunft: FUTURE; die Zeit seit der Sicherung zählt als 0."
            << 55 << "";
    }

    void restoreChoosesOnlyItsOwn()
    {
        QFETCH(QString, tty);
        QFETCH(QStringList, args);
        QFETCH(bool, pending);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(int, addressAfter);
        QFETCH(QString, journalAfter);
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        const QString serial = serialOf(tty);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QMap<QString, QString> files{{"OLD", home.backups() + "/" + serial + "-old.json"},
                                     {"NEWER", dir.filePath("newer.json")},
                                     {"NOSERIAL", dir.filePath("noserial.json")},
                                     {"OTHER", dir.filePath("other.json")},
                                     {"FUTURE", home.backups() + "/" + serial + "-future.json"}};
        const bool onlyFuture = tty == "ttyUSB474" || tty == "ttyUSB476";
        if (!onlyFuture)
            QVERIFY(writeFile(files["OLD"], QJsonDocument(backupOf(serial, now.addDays(-2))).toJson()));
        QVERIFY(writeFile(files["NEWER"],
                          QJsonDocument(backupOf(serial, now.addDays(-1), {{"address", 33}})).toJson()));
        QVERIFY(writeFile(files["NOSERIAL"],
                          QJsonDocument(backupOf(QString(), now, {{"address", 44}})).toJson()));
        QVERIFY(writeFile(files["OTHER"],
                          QJsonDocument(backupOf("FT000999", now.addDays(-1), {{"address", 77}})).toJson()));
        if (tty == "ttyUSB474" || tty == "ttyUSB475" || tty == "ttyUSB476")
            QVERIFY(writeFile(files["FUTURE"],
                              QJsonDocument(backupOf(serial, now.addDays(400), {{"address", 55}})).toJson()));
        if (pending)
            QVERIFY(writeFile(home.journal(serial), journalOf(serial, files["OLD"])));
        CliRig rig;
        SimDevice::State factory; // what a device that lost its settings holds
        factory.variant = SimDevice::Variant::W;
        factory.version = "1.05W";
        factory.protocol = 1;
        SimDevice *sim = rig.plugDevice(tty, factory);
        QVERIFY(sim);
        QStringList given{"restore"};
        for (QString arg : args) {
            for (auto it = files.begin(); it != files.end(); ++it)
                arg.replace(it.key(), it.value());
            given << arg;
        }
        for (auto it = files.begin(); it != files.end(); ++it)
            message.replace(it.key(), it.value());
        const CliRig::Run run = CliRig::run(given, 120000);
        QVERIFY2(run.exitCode == exitCode, run.err + " / " + run.out);
        const QByteArray shown = exitCode == 0 ? run.out : run.err;
        QVERIFY2(shown.contains(message.toUtf8()), shown.constData());
        if (exitCode == 2)
            QVERIFY(sim->frames().isEmpty());
        QCOMPARE(sim->state().address, addressAfter);
        QCOMPARE(jsonOf(home.journal(serial)).value("state").toString(), journalAfter);
    }

    // Two runs given the same --backup FILE: the second refuses before it touches anything.
    void backupFileLocked()
    {
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        CliRig rig;
        SimDevice *sim = rig.plugDevice("ttyUSB477", onSite()); // nobody holds the keys
        QVERIFY(sim);
        const QString file = dir.filePath("site.json");
        Running holder(
            {"flash", "--port", "ttyUSB477", "--backup", file, "--bootloader-timeout", "0", m_image});
        QVERIFY(holder.started());
        QVERIFY(QTest::qWaitFor([&] { return holder.out().contains("Halten Sie beide Tasten"); }, 60000));
        const QByteArray saved = contentOf(file);
        const int framesBefore = sim->frames().size();
        // The same device's second run: its pending backup is the file, only the lock stops it.
        const CliRig::Run refused = CliRig::run({"flash", "--port", "ttyUSB477", "--backup", file, m_image});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.startsWith("veltrana-cli: Sicherung " + file.toUtf8() +
                                        ": wird gerade von einem anderen Lauf verwendet"),
                 refused.err.constData());
        QCOMPARE(sim->frames().size(), framesBefore);
        QCOMPARE(contentOf(file), saved);
        holder.signal(SIGINT);
        QCOMPARE(holder.finish().exitCode, 1);
        // Once the first run is over the file is free (and its entry closed: "FLASH" never went out).
        QCOMPARE(jsonOf(home.journal("FT000477")).value("state").toString(), QStringLiteral("closed"));
    }

    // Crash at every step: a first run killed right after each write, fsync and rename on backup and journal,
    // then a plain retry: the settings from before every time. One device per step, all at once.
    void crashAtEveryStep_data()
    {
        QTest::addColumn<bool>("backupFile");
        QTest::addColumn<int>("firstTty");
        QTest::newRow("backups in the data folder") << false << 480;
        QTest::newRow("--backup FILE") << true << 495;
    }

    void crashAtEveryStep()
    {
        QFETCH(bool, backupFile);
        QFETCH(int, firstTty);
        QTemporaryDir dir;
        DataHome home(dir.filePath("data"));
        CliRig rig;
        // The steps of a whole flash, from one that is only watched (a device of its own, the last tty).
        const auto argsFor = [&](int tty) {
            QStringList args{"flash", "--port", QStringLiteral("ttyUSB%1").arg(tty)};
            if (backupFile)
                args << "--backup" << dir.filePath(QStringLiteral("site-%1.json").arg(tty));
            return args << m_image;
        };
        const int watchedTty = firstTty + 14;
        QVERIFY(rig.plugFlashable(QStringLiteral("ttyUSB%1").arg(watchedTty), onSite(), true));
        const QString watchLog = dir.filePath("steps-watched.log");
        {
            Running watched(argsFor(watchedTty), {{"VELTRANA_CRASH_DIR", dir.path()},
                                                  {"VELTRANA_CRASH_AFTER", "0"},
                                                  {"VELTRANA_CRASH_LOG", watchLog}});
            QVERIFY(watched.started());
            const CliRig::Run run = watched.finish();
            QVERIFY2(run.exitCode == 0, run.err + " / " + run.out);
        }
        const QStringList steps = QString::fromUtf8(contentOf(watchLog)).split('\n', Qt::SkipEmptyParts);
        // Backup, journal opened, journal closed: each written, synced, renamed, its folder synced.
        QVERIFY2(steps.size() >= 12 && steps.size() <= 14, qPrintable(steps.join('\n')));
        qInfo("%s", qPrintable("steps covered:\n" + steps.join('\n')));

        struct Case
        {
            int step;
            QString tty;
            SimDevice *sim;
            std::unique_ptr<Running> run;
        };
        std::vector<Case> cases;
        for (int step = 1; step <= steps.size(); ++step) {
            const int tty = firstTty + step - 1;
            Case each{step, QStringLiteral("ttyUSB%1").arg(tty), nullptr, nullptr};
            each.sim = rig.plugFlashable(each.tty, onSite(), true);
            QVERIFY(each.sim);
            each.run = std::make_unique<Running>(
                argsFor(tty),
                QMap<QString, QString>{{"VELTRANA_CRASH_DIR", dir.path()},
                                       {"VELTRANA_CRASH_AFTER", QString::number(step)},
                                       {"VELTRANA_CRASH_LOG", dir.filePath(each.tty + ".log")}});
            QVERIFY(each.run->started());
            cases.push_back(std::move(each));
        }
        for (Case &each : cases) {
            each.run->finish();
            QVERIFY2(each.run->crashed(), qPrintable(QStringLiteral("step %1 not reached").arg(each.step)));
        }
        for (Case &each : cases) {
            QVERIFY(QTest::qWaitFor([&] { return line::portIsFree(each.tty); }, 10000));
            each.run = std::make_unique<Running>(argsFor(each.tty.mid(6).toInt()));
            QVERIFY(each.run->started());
        }
        for (Case &each : cases) {
            const QByteArray what = QStringLiteral("killed after step %1 (%2)")
                                        .arg(each.step)
                                        .arg(steps.at(each.step - 1).section(' ', 1))
                                        .toUtf8();
            const CliRig::Run retry = each.run->finish();
            QVERIFY2(retry.exitCode == 0, what + ": " + retry.err + " / " + retry.out);
            QVERIFY2(settingsOf(each.sim->state()) == settingsOf(onSite()),
                     what + ": " + settingsOf(each.sim->state()).toUtf8());
            QVERIFY2(each.sim->state().version == "1.06W", what);
            QVERIFY2(jsonOf(home.journal(serialOf(each.tty))).value("state").toString() == "closed", what);
        }
    }

private:
    QTemporaryDir m_dir;
    QString m_image;
};

QTEST_GUILESS_MAIN(TestCliFlashFailsafe)
#include "tst_cli_flash_failsafe.moc"
