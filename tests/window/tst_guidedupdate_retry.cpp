#include "guidedrun.h"

// The guided update when it does not run through: cancelled, the bootloader silent, a bad file; and the
// update after it. tty names: ttyUSB333-335.

using namespace guidedtest;

class TestGuidedUpdateRetry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dropPlatformNoise(); }
    void cancelMidTransferThenUpdateAgain();
    void bootloaderWaitRunsOut();
    void badFileNamesItsLine();
};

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

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestGuidedUpdateRetry test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guidedupdate_retry.moc"
