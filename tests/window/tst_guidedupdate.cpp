#include "guidedrun.h"

// The guided update through the real main window, the core's flash job and the serial stack, against
// simulated devices that go into their bootloader when asked and restart with the image's version: how it
// ends. tty names: ttyUSB330-332.

using namespace guidedtest;

class TestGuidedUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dropPlatformNoise(); }
    void updateEnds_data();
    void updateEnds();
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
    const QString image = imageFile(dir, "1.06");
    QVERIFY(!image.isEmpty());
    GuidedRun run(image, expected);
    QVERIFY(rig.run(catcher, run));
    const Outcome &seen = run.outcome();
    QVERIFY(seen.ended);
    QVERIFY2(seen.resultText.startsWith(resultStart), qPrintable(seen.resultText));
    QCOMPARE(seen.result.ok, ok);
    // The person was asked to hold the keys, and the bar went through every line of the image.
    QVERIFY(seen.sawKeysHint);
    QFile file(image);
    QVERIFY(file.open(QIODevice::ReadOnly));
    int records = 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        records += line.trimmed().isEmpty() ? 0 : 1;
    QCOMPARE(seen.progressMaximum, records);
    QCOMPARE(seen.maxProgress, records);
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

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestGuidedUpdate test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guidedupdate.moc"
