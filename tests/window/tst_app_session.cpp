// A whole working session through the real main window against the simulated device: start, connect, read,
// write, flash through the menu's dialog, connect again, disconnect, quit by the menu. Under the ASan build
// (scripts/sanitize.sh) LeakSanitizer checks at exit that none of it leaked, and scripts/sanitize.sh leak
// runs it under valgrind.
#include "sessionsupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace session;

class TestAppSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void wholeSession();
};

void TestAppSession::initTestCase()
{
    fwtest::registerReportTypes();
    dropPlatformNoise(); // after QTest has put its own message handler in place
}

void TestAppSession::wholeSession()
{
    const QString tty = QStringLiteral("ttyUSB70");
    DeviceBench bench(tty, wDevice());
    QVERIFY(bench.isReady());
    QTemporaryDir dir;
    const QString hexFile = smallHexFile(dir.path());
    QVERIFY(!hexFile.isEmpty());

    auto w = std::make_unique<ToolWindow>();
    QVERIFY(w->complete());
    BoxCatcher catcher;
    QStringList firstReadout;
    int flashedLines = -1;
    bool dialogDone = false;
    bool quitTriggered = false;

    // The session runs inside the application's own event loop, which the menu's "Beenden" ends. Whatever
    // happens inside, the loop is left.
    QTimer::singleShot(0, [&] {
        auto leave = qScopeGuard([&] {
            if (!quitTriggered)
                QCoreApplication::exit(1);
        });
        QVERIFY(w->choose(tty));
        w->connect->click();
        QVERIFY(w->connected());

        w->read->click();
        QCOMPARE(catcher.texts(), QStringList());
        QCOMPARE(w->meterReading->value(), 1234.5678);
        QCOMPARE(w->address->value(), 17);
        QVERIFY(w->setMeterReading->isEnabled());

        w->meterReading->setValue(42.25);
        w->setMeterReading->click();
        QCOMPARE(catcher.texts(), QStringList{QStringLiteral("Einstellung wurde erfolgreich gesetzt.")});
        QCOMPARE(bench.device()->state().meterReading, 42.25);

        // The user holds both keys: the device's bootloader answers from now on. The menu disconnects first.
        bench.toAnnouncingBootloader();
        dialogDone = runFirmwareDialog(
            catcher, w->firmwareMenu,
            [&](fwupdate &dialog) {
                if (!dialog.hasTransferWorker() && catcher.boxes.size() == 1)
                    startFlash(dialog, hexFile, tty);
                return catcher.boxes.size() == 2 && !dialog.hasTransferWorker();
            },
            30000);
        QVERIFY(dialogDone);
        QCOMPARE(catcher.texts().value(1), QStringLiteral("Update erfolgreich abgeschlossen."));
        flashedLines = bench.boot()->receivedLines().size();
        QVERIFY(!w->connected());
        QVERIFY(!line::lockFileExists(tty));

        // The device restarts with its new firmware; the session goes on.
        SimDevice::State after = wDevice();
        after.version = "1.06W";
        bench.toFirmware(tty, after);
        w->refresh->click();
        QVERIFY(w->choose(tty));
        w->connect->click();
        QVERIFY(w->connected());
        QCOMPARE(w->window.findChild<QLineEdit *>(QStringLiteral("lineEditFirmware"))->text(),
                 QStringLiteral("1.06"));
        w->connect->click();
        QVERIFY(!w->connected());
        QVERIFY(!line::lockFileExists(tty));

        quitTriggered = true;
        w->quit->trigger();
    });
    const int exitCode = QApplication::exec();
    QVERIFY(quitTriggered);
    QCOMPARE(exitCode, 0);
    QCOMPARE(flashedLines, 7);
    QCOMPARE(catcher.boxes.size(), 2);
    w.reset();
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TestAppSession test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app_session.moc"
