#include "guidedupdatedialog.h"
#include "mainwindow.h"

#include "boxcatcher.h"
#include "devicebench.h"
#include "hexrecord.h"
#include "platformnoise.h"
#include "portchoice.h"
#include "serialtalk.h"

#include "flashjob/flashjournal.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

// The guided update through the real main window, the core's flash job and the serial stack, against
// simulated devices that go into their bootloader when asked and restart with the image's version.
// tty names: ttyUSB330-339.

namespace {

// A basic device set up on site (four readout rows: quick), every setting away from the factory values.
SimDevice::State onSite()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::Basic;
    state.version = "1.05";
    state.protocol = 0;
    state.impulses = 200;
    state.meterReading = 4711.252;
    return state;
}

bool sameSettings(const SimDevice::State &a, const SimDevice::State &b)
{
    return a.protocol == b.protocol && a.impulses == b.impulses &&
           qFuzzyCompare(a.meterReading + 1, b.meterReading + 1) && a.address == b.address &&
           a.channel == b.channel && a.txPower == b.txPower && a.gain == b.gain;
}

QString describe(const SimDevice::State &s)
{
    return QStringLiteral("%1 protocol %2 impulses %3 meter %4")
        .arg(QString::fromLatin1(s.version))
        .arg(s.protocol)
        .arg(s.impulses)
        .arg(s.meterReading, 0, 'f', 4);
}

// A small image (a few dozen lines) that names its version the way the firmware does.
QString imageFile(const QTemporaryDir &dir, const QByteArray &version)
{
    QByteArray content = hexRecord(0, QByteArray::fromHex("0000"), 4) + "\r\n";
    QByteArray body = "Veltrana firmware " + version + '\0';
    body = body.leftJustified(24 * 16, '\xA5');
    for (int at = 0; at < body.size(); at += 16)
        content += hexRecord(quint16(0x100 + at), body.mid(at, 16)) + "\r\n";
    content += hexRecord(0, QByteArray(), 1) + "\r\n";
    const QString path = dir.filePath(QStringLiteral("fw-%1.hex").arg(QString::fromLatin1(version)));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// XDG_DATA_HOME, where the window keeps its backups and journal, for one test.
class DataHome
{
public:
    DataHome() { qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path())); }
    ~DataHome() { qunsetenv("XDG_DATA_HOME"); }
    QString backups() const { return m_dir.filePath(QStringLiteral("veltrana-configtool/backups")); }
    QStringList backupFiles() const
    {
        return QDir(backups()).entryList({QStringLiteral("*.json")}, QDir::Files);
    }

private:
    QTemporaryDir m_dir;
};

template <class T> T *child(QWidget &parent, const char *name)
{
    return parent.findChild<T *>(QString::fromLatin1(name));
}

// Clicks from the event loop, not from inside the catcher's look: the slot may run event passes itself.
void clickLater(QWidget &parent, const char *name)
{
    if (auto *button = child<QPushButton>(parent, name))
        QTimer::singleShot(0, button, &QPushButton::click);
}

// What the dialog showed when its job ended.
struct Outcome
{
    bool ended = false;
    FlashResult result;
    QString resultText;
    QString details;
    QString backupPath;
    QStringList changes;
    bool waitLongerOffered = false;
    bool sawKeysHint = false;
    int maxProgress = 0;
};

// One guided update as a person does it: the device page read, the file chosen (its version fills the
// expected one unless `expected` replaces it), started; `duringRun` is called at each look while it runs.
// The dialog is left open on its result page when `keepOpen` returns true there (for "Weiter warten").
class GuidedRun
{
public:
    GuidedRun(QString image, QString expected = QString())
        : m_image(std::move(image)), m_expected(std::move(expected))
    {
    }
    std::function<void(GuidedUpdateDialog &)> setUp;
    std::function<void(GuidedUpdateDialog &)> duringRun;
    std::function<bool(GuidedUpdateDialog &, const Outcome &)> onResult; // true: done with the dialog

    bool operator()(GuidedUpdateDialog &dialog)
    {
        if (!dialog.isVisible())
            return false;
        if (!m_setUp) {
            m_setUp = true;
            if (setUp)
                setUp(dialog);
        }
        auto *next = child<QPushButton>(dialog, "pushButtonNext");
        switch (m_step) {
        case 0: // the device page reads the device once it is up
            if (dialog.page() == GuidedUpdateDialog::DevicePage && next->isVisible() && next->isEnabled()) {
                clickLater(dialog, "pushButtonNext");
                m_step = 1;
            }
            return false;
        case 1:
            if (dialog.page() != GuidedUpdateDialog::FilePage)
                return false;
            child<QLineEdit>(dialog, "lineEditFirmwareFile")->setText(m_image);
            if (!m_expected.isNull())
                child<QLineEdit>(dialog, "lineEditExpectedVersion")->setText(m_expected);
            clickLater(dialog, "pushButtonNext");
            m_step = 2;
            return false;
        default:
            break;
        }
        if (dialog.isRunning()) {
            m_outcome.sawKeysHint |= child<QLabel>(dialog, "labelHinweis")->isVisible();
            m_outcome.maxProgress =
                qMax(m_outcome.maxProgress, child<QProgressBar>(dialog, "progressBar")->value());
            if (duringRun)
                duringRun(dialog);
            return false;
        }
        if (dialog.page() != GuidedUpdateDialog::ResultPage)
            return false;
        m_outcome.ended = true;
        m_outcome.result = dialog.result();
        m_outcome.resultText = child<QLabel>(dialog, "labelResult")->text();
        m_outcome.details = child<QLabel>(dialog, "labelResultDetails")->text();
        m_outcome.backupPath = child<QLabel>(dialog, "labelBackupPath")->text();
        m_outcome.waitLongerOffered = child<QPushButton>(dialog, "pushButtonWaitLonger")->isVisible();
        m_outcome.changes.clear();
        auto *changes = child<QListWidget>(dialog, "listChanges");
        for (int i = 0; i < changes->count(); ++i)
            m_outcome.changes << changes->item(i)->text();
        return !onResult || onResult(dialog, m_outcome);
    }

    const Outcome &outcome() const { return m_outcome; }

private:
    QString m_image;
    QString m_expected;
    bool m_setUp = false;
    int m_step = 0;
    Outcome m_outcome;
};

// The main window with the bench's adapter chosen; the guided update opened from its menu.
struct WindowRig
{
    explicit WindowRig(const QString &tty) : tty(tty)
    {
        window.show();
        child<QPushButton>(window, "C_Refresh")->click();
        chosen = portchoice::choose(child<QComboBox>(window, "C_Port"), tty);
    }
    bool run(BoxCatcher &catcher, GuidedRun &run, int limitMs = 90000)
    {
        QAction *entry = window.findChild<QAction *>(QStringLiteral("actionFirmware_Update_mit_Sicherung"));
        return entry &&
               catcher.runDialogOf<GuidedUpdateDialog>(
                   [entry] { entry->trigger(); }, [&run](GuidedUpdateDialog &dialog) { return run(dialog); },
                   "pushButtonClose", limitMs);
    }
    QString tty;
    MainWindow window;
    bool chosen = false;
};

} // namespace

class TestGuidedUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dropPlatformNoise(); }
    void updateEnds_data();
    void updateEnds();
    void cancelMidTransferThenUpdateAgain();
    void bootloaderWaitRunsOut();
    void badFileNamesItsLine();
};

void TestGuidedUpdate::updateEnds_data()
{
    QTest::addColumn<QString>("tty");
    QTest::addColumn<bool>("resets");
    QTest::addColumn<QString>("expected"); // null: as the file says
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("resultStart");
    QTest::addColumn<int>("changes");

    QTest::newRow("firmware drops the settings")
        << "ttyUSB330" << true << QString() << true << "Update erfolgreich: Firmware 1.05 → 1.06" << 3;
    QTest::newRow("firmware keeps the settings")
        << "ttyUSB331" << false << QString() << true << "Update erfolgreich: Firmware 1.05 → 1.06" << 0;
    QTest::newRow("another version than expected")
        << "ttyUSB332" << true << "1.07" << false
        << "Update nicht erfolgreich: Firmware 1.06 statt der erwarteten 1.07" << 0;
}

// Green only when the device came back with the expected version and its settings from before.
void TestGuidedUpdate::updateEnds()
{
    QFETCH(QString, tty);
    QFETCH(bool, resets);
    QFETCH(QString, expected);
    QFETCH(bool, ok);
    QFETCH(QString, resultStart);
    QFETCH(int, changes);

    DataHome home;
    QTemporaryDir dir;
    DeviceBench bench(tty, onSite());
    QVERIFY(bench.isReady());
    bench.handover(tty)->setResetsSettingsOnFlash(resets);
    bench.follow(tty);
    WindowRig rig(tty);
    QVERIFY(rig.chosen);

    BoxCatcher catcher;
    GuidedRun run(imageFile(dir, "1.06"), expected);
    QVERIFY(rig.run(catcher, run));
    const Outcome &seen = run.outcome();
    QVERIFY(seen.ended);
    QVERIFY2(seen.resultText.startsWith(resultStart), qPrintable(seen.resultText));
    QCOMPARE(seen.result.ok, ok);
    QVERIFY(seen.sawKeysHint || seen.maxProgress > 0);
    QCOMPARE(seen.changes.size(), changes);
    QVERIFY(catcher.boxes.isEmpty());

    // The backup holds the settings from before, named as the command line names it.
    QCOMPARE(home.backupFiles().size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^FT[0-9A-Z]+-\\d{8}T\\d{6}Z\\.json$"))
                 .match(home.backupFiles().first())
                 .hasMatch(),
             qPrintable(home.backupFiles().first()));
    QCOMPARE(seen.backupPath, QDir(home.backups()).filePath(home.backupFiles().first()));
    QVERIFY(seen.details.contains(seen.backupPath));

    SimDevice *device = bench.device(tty);
    QVERIFY(device);
    const SimDevice::State now = device->state();
    QCOMPARE(QString::fromLatin1(now.version), QStringLiteral("1.06"));
    const std::optional<JournalEntry> pending = FlashJournal().pending(DeviceBench::adapterNamed(tty).serial);
    if (ok) {
        QVERIFY2(sameSettings(now, onSite()), qPrintable(describe(now)));
        QVERIFY(!pending);
    } else {
        // Nothing written on a wrong firmware; the backup stays pending for the next attempt.
        QVERIFY2(sameSettings(now, SimDevice::State()), qPrintable(describe(now)));
        QVERIFY(pending);
        QVERIFY2(seen.details.contains(QStringLiteral("Sicherung bleibt vorgemerkt")),
                 qPrintable(seen.details));
    }
    QVERIFY(line::portIsFree(tty));
}

// Cancel between two lines: the device waits in its bootloader, the window says so, "Verbinden" then offers
// the guided update, and a second one brings the settings from before back.
void TestGuidedUpdate::cancelMidTransferThenUpdateAgain()
{
    const QString tty = QStringLiteral("ttyUSB333");
    DataHome home;
    QTemporaryDir dir;
    DeviceBench bench(tty, onSite());
    QVERIFY(bench.isReady());
    bench.handover(tty)->setResetsSettingsOnFlash(true);
    // The bootloader's answer to line 4 comes late, so that Cancel falls between two lines.
    bench.follow(tty, [](SimBootloader &boot) {
        boot.setLineResponder({}, 1500);
        boot.setLineFault(4, {QByteArray(), QByteArray(1, '\x06')});
    });
    WindowRig rig(tty);
    QVERIFY(rig.chosen);
    const QString image = imageFile(dir, "1.06");

    BoxCatcher catcher;
    GuidedRun first(image);
    bool cancelled = false;
    first.duringRun = [&cancelled](GuidedUpdateDialog &dialog) {
        if (!cancelled && child<QProgressBar>(dialog, "progressBar")->value() >= 3) {
            cancelled = true;
            clickLater(dialog, "pushButtonCancel");
        }
    };
    QVERIFY(rig.run(catcher, first));
    QVERIFY(cancelled);
    const Outcome &stopped = first.outcome();
    QVERIFY(!stopped.result.ok);
    QCOMPARE(int(stopped.result.failure), int(FlashFailure::Stopped));
    QVERIFY2(stopped.details.startsWith(QStringLiteral(
                 "Das Gerät wartet jetzt im Bootloader. Das nächste Update oder „Einstellungen "
                 "wiederherstellen“ bringt seine Einstellungen zurück.")),
             qPrintable(stopped.details));
    QVERIFY(stopped.maxProgress < 24);
    QVERIFY(line::portIsFree(tty));
    // A real device whose transfer broke off waits in its bootloader, its application half erased; the
    // simulated one would go back to its firmware, so the test puts it there.
    QVERIFY(bench.toAnnouncingBootloader(tty));

    // "Verbinden" finds it silent and says why; the box is left with "No".
    catcher.restart();
    child<QPushButton>(rig.window, "C_Verbinden")->click();
    const QStringList texts = catcher.texts();
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.at(0), QStringLiteral("Keine Verbindung zur Veltrana!"));
    QVERIFY2(texts.at(1).startsWith(QStringLiteral(
                 "Das Gerät wartet wahrscheinlich nach einem unterbrochenen Update im Bootloader.")),
             qPrintable(texts.at(1)));
    QVERIFY(texts.at(1).contains(stopped.backupPath));

    // The second update reads nothing from the device: the first backup brings the settings back.
    catcher.restart();
    GuidedRun second(image);
    QString devicePage;
    second.duringRun = [&devicePage](GuidedUpdateDialog &dialog) {
        if (devicePage.isEmpty())
            devicePage = child<QLabel>(dialog, "labelFirmware")->text();
    };
    QVERIFY(rig.run(catcher, second));
    const Outcome &done = second.outcome();
    QVERIFY2(done.result.ok, qPrintable(done.resultText + " / " + done.details));
    QCOMPARE(devicePage, QStringLiteral("wartet im Bootloader"));
    QCOMPARE(done.backupPath, stopped.backupPath);
    QCOMPARE(home.backupFiles().size(), 1);
    SimDevice *device = bench.device(tty);
    QVERIFY(device);
    QVERIFY2(sameSettings(device->state(), onSite()), qPrintable(describe(device->state())));
    QVERIFY(!FlashJournal().pending(DeviceBench::adapterNamed(tty).serial));
}

// Nobody holds the keys: the wait is bounded, the result red with "Weiter warten"; waiting again with the
// keys held then finishes the update.
void TestGuidedUpdate::bootloaderWaitRunsOut()
{
    const QString tty = QStringLiteral("ttyUSB334");
    DataHome home;
    QTemporaryDir dir;
    DeviceBench bench(tty, onSite());
    QVERIFY(bench.isReady());
    // Nobody holds the keys: the device stays in its firmware.
    bench.handover(tty)->setResetsSettingsOnFlash(true);
    WindowRig rig(tty);
    QVERIFY(rig.chosen);

    BoxCatcher catcher;
    GuidedRun run(imageFile(dir, "1.06"));
    run.setUp = [](GuidedUpdateDialog &dialog) { dialog.setBootloaderTimeout(2); };
    int results = 0;
    Outcome timedOut;
    run.onResult = [&](GuidedUpdateDialog &dialog, const Outcome &outcome) {
        if (++results == 1) {
            timedOut = outcome;
            // Now someone holds the keys (and has the time the design gives).
            bench.follow(tty);
            dialog.setBootloaderTimeout(120);
            clickLater(dialog, "pushButtonWaitLonger");
            return false;
        }
        return !dialog.isRunning();
    };
    QVERIFY(rig.run(catcher, run));
    QCOMPARE(int(timedOut.result.failure), int(FlashFailure::BootloaderSilent));
    QVERIFY(timedOut.waitLongerOffered);
    QVERIFY(timedOut.sawKeysHint);
    QVERIFY2(timedOut.resultText.startsWith(QStringLiteral("Update nicht erfolgreich: ")),
             qPrintable(timedOut.resultText));
    QVERIFY(timedOut.details.contains(QStringLiteral("„Weiter warten“")));

    QCOMPARE(results, 2);
    QVERIFY2(run.outcome().result.ok, qPrintable(run.outcome().resultText));
    SimDevice *device = bench.device(tty);
    QVERIFY(device);
    QVERIFY2(sameSettings(device->state(), onSite()), qPrintable(describe(device->state())));
}

// A file that is no image never starts the job; the message names the line at fault.
void TestGuidedUpdate::badFileNamesItsLine()
{
    const QString tty = QStringLiteral("ttyUSB335");
    DataHome home;
    QTemporaryDir dir;
    DeviceBench bench(tty, onSite());
    QVERIFY(bench.isReady());
    WindowRig rig(tty);
    QVERIFY(rig.chosen);
    const QString bad = dir.filePath(QStringLiteral("bad.hex"));
    QFile file(bad);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(hexRecord(0x100, "abcd") + "\r\n:10000000ZZ\r\n" + hexRecord(0, QByteArray(), 1) + "\r\n");
    file.close();

    BoxCatcher catcher;
    QString shown;
    bool stillOnFilePage = false;
    QAction *entry = rig.window.findChild<QAction *>(QStringLiteral("actionFirmware_Update_mit_Sicherung"));
    int step = 0;
    QVERIFY(catcher.runDialogOf<GuidedUpdateDialog>(
        [entry] { entry->trigger(); },
        [&](GuidedUpdateDialog &dialog) {
            auto *next = child<QPushButton>(dialog, "pushButtonNext");
            if (step == 0 && dialog.isVisible() && next->isEnabled()) {
                clickLater(dialog, "pushButtonNext");
                step = 1;
            } else if (step == 1 && dialog.page() == GuidedUpdateDialog::FilePage) {
                child<QLineEdit>(dialog, "lineEditFirmwareFile")->setText(bad);
                clickLater(dialog, "pushButtonNext");
                step = 2;
            } else if (step == 2 && !child<QLabel>(dialog, "labelFileCheck")->text().isEmpty()) {
                shown = child<QLabel>(dialog, "labelFileCheck")->text();
                stillOnFilePage = dialog.page() == GuidedUpdateDialog::FilePage && !dialog.isRunning();
                return true;
            }
            return false;
        },
        "pushButtonClose", 30000));
    QVERIFY2(shown.contains(QStringLiteral("Zeile 2")), qPrintable(shown));
    QVERIFY(stillOnFilePage);
    QVERIFY(home.backupFiles().isEmpty());
    SimDevice *device = bench.device(tty);
    QVERIFY(device);
    QCOMPARE(QString::fromLatin1(device->state().version), QStringLiteral("1.05"));
}

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestGuidedUpdate test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guidedupdate.moc"
