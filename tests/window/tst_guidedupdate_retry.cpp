#include "guidedrun.h"
#include "flashjob/settingsbackup.h"

#include <QJsonObject>

// The guided update when it does not run through: cancelled (by its button, Escape or the window's close
// button), the bootloader silent, a bad file; and the update after it; the firmware file's folder and
// version; the refusals where the job cannot be sure. tty names: ttyUSB333-338.

using namespace guidedtest;

class TestGuidedUpdateRetry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dropPlatformNoise(); }
    void cancelMidTransferThenUpdateAgain();
    void bootloaderWaitRunsOut();
    void badFileNamesItsLine();
    void cancelWhileRunning_data();
    void cancelWhileRunning();
    void firmwareFileChoice_data();
    void firmwareFileChoice();
    void refusalsShown_data();
    void refusalsShown();
};

namespace {

// The bootloader's answer to line 4 comes late, so that a cancel falls between two lines.
void slowLineFour(DeviceBench &bench, const QString &tty)
{
    bench.follow(tty, [](SimBootloader &boot) {
        boot.setLineResponder({}, 1500);
        boot.setLineFault(4, {QByteArray(), QByteArray(1, '\x06')});
    });
}

} // namespace

void TestGuidedUpdateRetry::cancelMidTransferThenUpdateAgain()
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
    // Only another update reaches a device in its bootloader.
    QVERIFY2(stopped.details.startsWith(
                 QStringLiteral("Das Gerät wartet jetzt im Bootloader. Starten Sie das Update erneut: die "
                                "vorgemerkte Sicherung bringt danach seine Einstellungen zurück.")),
             qPrintable(stopped.details));
    QVERIFY(stopped.maxProgress < 24);
    QVERIFY(line::portIsFree(tty));
    // A real device whose transfer broke off waits in its bootloader, its application half erased; the
    // simulated one would go back to its firmware, so the test puts it there.
    QVERIFY(bench.toAnnouncingBootloader(tty));

    // "Verbinden" finds it silent and says why, then offers another update in one box; it is left for later.
    catcher.restart();
    child<QPushButton>(rig.window, "C_Verbinden")->click();
    const QStringList texts = catcher.texts();
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.at(0), QStringLiteral("Keine Verbindung zur Veltrana!"));
    QCOMPARE(
        texts.at(1),
        QStringLiteral("Ein Update dieses Geräts (Adapter %1) wurde nicht abgeschlossen. Seine Einstellungen "
                       "von davor (Firmware 1.05) sind gesichert in %2.\n\nDas Gerät antwortet nicht: es "
                       "wartet wahrscheinlich im Bootloader. „Update fortsetzen…“ flasht es erneut; danach "
                       "kommen seine Einstellungen zurück.")
            .arg(DeviceBench::adapterNamed(tty).serial, stopped.backupPath));
    QVERIFY(catcher.boxes.at(1).buttonTexts.contains(QStringLiteral("Update fortsetzen…")));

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

void TestGuidedUpdateRetry::bootloaderWaitRunsOut()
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

void TestGuidedUpdateRetry::badFileNamesItsLine()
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

// Escape and the window's close button while the job runs cancel it; the dialog stays and shows the result.
// While it is cancelled no time is left to show, and during the transfer no empty picture stands there.
void TestGuidedUpdateRetry::cancelWhileRunning_data()
{
    QTest::addColumn<bool>("escape"); // else the window is closed
    QTest::newRow("Escape") << true;
    QTest::newRow("window closed") << false;
}

void TestGuidedUpdateRetry::cancelWhileRunning()
{
    QFETCH(bool, escape);
    const QString tty = QStringLiteral("ttyUSB336");
    DataHome home;
    QTemporaryDir dir;
    DeviceBench bench(tty, onSite());
    QVERIFY(bench.isReady());
    bench.handover(tty)->setResetsSettingsOnFlash(true);
    slowLineFour(bench, tty);
    WindowRig rig(tty);
    QVERIFY(rig.chosen);

    BoxCatcher catcher;
    GuidedRun run(imageFile(dir, "1.06"));
    bool cancelled = false;
    bool cancelling = false;
    QString timeWhileCancelling;
    bool pictureInTransfer = false;
    run.duringRun = [&](GuidedUpdateDialog &dialog) {
        const int sent = child<QProgressBar>(dialog, "progressBar")->value();
        if (sent >= 1 && child<QLabel>(dialog, "labelUpdate")->isVisible())
            pictureInTransfer = true;
        if (!cancelled && sent >= 3) {
            cancelled = true;
            QTimer::singleShot(0, &dialog, [&dialog, escape] {
                if (escape)
                    QTest::keyClick(&dialog, Qt::Key_Escape);
                else
                    dialog.close();
            });
        }
        if (child<QLabel>(dialog, "labelTransferState")->text() == QStringLiteral("Wird abgebrochen…")) {
            cancelling = true;
            timeWhileCancelling += child<QLabel>(dialog, "labelTimeLeft")->text();
        }
    };
    // The run reaches its result page only if the dialog stayed.
    QVERIFY(rig.run(catcher, run));
    QVERIFY(cancelled);
    QVERIFY(cancelling);
    QCOMPARE(timeWhileCancelling, QString());
    QVERIFY(!pictureInTransfer);
    const Outcome &stopped = run.outcome();
    QCOMPARE(int(stopped.result.failure), int(FlashFailure::Stopped));
    QVERIFY(stopped.maxProgress < 24);
    QCOMPARE(stopped.resultText,
             QStringLiteral("Update nicht erfolgreich: abgebrochen, die Verbindung zum Gerät ist getrennt"));
    QVERIFY2(stopped.details.startsWith(QStringLiteral("Das Gerät wartet jetzt im Bootloader. Starten Sie "
                                                       "das Update erneut")),
             qPrintable(stopped.details));
    QVERIFY(line::portIsFree(tty));
}

// The firmware file dialog opens in the folder the last firmware came from, not where the backups are; a
// file with the version the device already has gets a notice.
void TestGuidedUpdateRetry::firmwareFileChoice_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("notice");
    QTest::newRow("the device's version") << QByteArray("1.05") << true;
    QTest::newRow("a newer one") << QByteArray("1.06") << false;
}

void TestGuidedUpdateRetry::firmwareFileChoice()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, notice);
    const QString tty = QStringLiteral("ttyUSB337");
    DataHome home;
    QTemporaryDir dir;
    DeviceBench bench(tty, onSite());
    QVERIFY(bench.isReady());
    const QString image = imageFile(dir, version);
    QVERIFY(!image.isEmpty());
    QVERIFY(QDir().mkpath(home.backups()));

    GuidedUpdateDialog dialog(tty);
    dialog.show();
    auto *next = child<QPushButton>(dialog, "pushButtonNext");
    QTRY_VERIFY_WITH_TIMEOUT(next->isEnabled(), 20000);
    next->click();
    QCOMPARE(dialog.page(), GuidedUpdateDialog::FilePage);
    auto *choose = child<QPushButton>(dialog, "pushButtonSelectPath");
    BoxCatcher catcher;
    const auto openFiles = [&](const QString &pick) {
        QString opened;
        catcher.runDialogOf<QFileDialog>([choose] { choose->click(); },
                                         [&](QFileDialog &files) {
                                             if (!files.isVisible())
                                                 return false;
                                             if (opened.isEmpty())
                                                 opened = files.directory().absolutePath();
                                             return pick.isEmpty() || BoxCatcher::acceptFile(files, pick);
                                         },
                                         nullptr, 30000);
        return opened;
    };
    const QString first = openFiles(image);
    QVERIFY(!first.isEmpty());
    QVERIFY2(first != QDir(home.backups()).absolutePath(), qPrintable(first));
    QCOMPARE(child<QLineEdit>(dialog, "lineEditFirmwareFile")->text(), image);
    const QString check = child<QLabel>(dialog, "labelFileCheck")->text();
    QCOMPARE(check.contains(QStringLiteral("Das Gerät hat diese Version schon; das Update spielt sie noch "
                                           "einmal auf.")),
             notice);
    // Opened again (also by another dialog later): where the firmware came from.
    QCOMPARE(openFiles(QString()), QDir(dir.path()).absolutePath());
    GuidedUpdateDialog later(tty);
    choose = child<QPushButton>(later, "pushButtonSelectPath");
    later.show();
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>(later, "pushButtonNext")->isEnabled(), 20000);
    child<QPushButton>(later, "pushButtonNext")->click();
    QCOMPARE(openFiles(QString()), QDir(dir.path()).absolutePath());
}

void TestGuidedUpdateRetry::refusalsShown_data()
{
    QTest::addColumn<bool>("otherDevice"); // else the firmware comes back as another variant
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("says");
    QTest::newRow("another device on the cable")
        << true << int(FlashFailure::OtherDevice) << QStringLiteral("Anderes Gerät am Kabel");
    QTest::newRow("another variant after the restart")
        << false << int(FlashFailure::WrongVariant)
        << QStringLiteral("Variante nach dem Update: W statt basic.");
}

// Where the job cannot be sure, the window says what the command line says and claims no success: a pending
// backup of another device leaves the device on the cable untouched; a firmware of another variant keeps
// the entry pending.
void TestGuidedUpdateRetry::refusalsShown()
{
    QFETCH(bool, otherDevice);
    QFETCH(int, failure);
    QFETCH(QString, says);
    const QString tty = QStringLiteral("ttyUSB338");
    const QString serial = DeviceBench::adapterNamed(tty).serial;
    DataHome home;
    QTemporaryDir dir;
    DeviceBench bench(tty, onSite());
    QVERIFY(bench.isReady());
    bench.handover(tty)->setResetsSettingsOnFlash(true);
    if (otherDevice) {
        // Device A's update broke off an hour ago on this adapter; A read 1234.5 m³, more than the meter can
        // have counted since lies between that and this device's reading.
        QJsonObject saved;
        QString error;
        const QDateTime then = QDateTime::currentDateTimeUtc().addSecs(-3600);
        QVERIFY2(settingsbackup::objectFor(tty, serial, QStringLiteral("1.05"), QStringLiteral("basic"), 0,
                                           {{QStringLiteral("impulses"), QStringLiteral("100")},
                                            {QStringLiteral("meter_reading"), QStringLiteral("1234.5000")}},
                                           then, &saved, &error),
                 qPrintable(error));
        QVERIFY(QDir().mkpath(home.backups()));
        const QString path = QDir(home.backups()).filePath(QStringLiteral("a.json"));
        QVERIFY2(settingsbackup::write(path, saved, &error), qPrintable(error));
        QVERIFY2(FlashJournal().open({serial, path, QStringLiteral("1.05"), QStringLiteral("/srv/fw.hex"),
                                      then, true, QString(), QString()},
                                     &error),
                 qPrintable(error));
    } else {
        // The image decides the variant the firmware comes back as.
        SimDevice *sim = bench.device(tty);
        QVERIFY(sim);
        bench.follow(tty, [sim](SimBootloader &) {
            SimDevice::State state = sim->state();
            state.variant = SimDevice::Variant::W;
            sim->setState(state);
        });
    }
    WindowRig rig(tty);
    QVERIFY(rig.chosen);

    BoxCatcher catcher;
    GuidedRun run(imageFile(dir, "1.06"));
    QVERIFY(rig.run(catcher, run));
    const Outcome &outcome = run.outcome();
    QVERIFY(!outcome.result.ok);
    QCOMPARE(int(outcome.result.failure), failure);
    QVERIFY2(outcome.resultText.contains(says) || outcome.details.contains(says),
             qPrintable(outcome.resultText + " / " + outcome.details));
    QVERIFY(FlashJournal().pending(serial));
    SimDevice *device = bench.device(tty);
    QVERIFY(device);
    if (otherDevice) {
        // Untouched: not flashed, nothing written.
        QCOMPARE(device->state().version, QByteArray("1.05"));
        QVERIFY2(sameSettings(device->state(), onSite()), qPrintable(describe(device->state())));
    } else {
        QCOMPARE(device->state().version, QByteArray("1.06W"));
    }
}

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestGuidedUpdateRetry test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guidedupdate_retry.moc"
