// The cable is pulled during a readout, before a write and during a firmware transfer (waiting for the
// bootloader, mid-transfer); once the device is back, a refresh and a connect work again: the old port is not
// left locked and no transfer worker stays behind. The device comes back under its old tty name, with
// another state, so that what the window shows afterwards can only come from the replugged device.
#include "sessionsupport.h"
#include "waitfor.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace session;

namespace {

const QString readFailed = QStringLiteral("Fehler! Einstellungen konnten nicht erfolgreich gelesen werden!");
const QString writeFailed = QStringLiteral("Wert konnte nicht gesetzt werden! NO REPLY/TIMEOUT");
const QString writeDone = QStringLiteral("Einstellung wurde erfolgreich gesetzt.");
const QString flashDone = QStringLiteral("Update erfolgreich abgeschlossen.");
const QString flashTimeout =
    QStringLiteral("Timeoutfehler beim Schreiben der Firmware! Update wird abgebrochen.");

SimDevice::State replugged()
{
    SimDevice::State state = wDevice();
    state.protocol = 2;
    state.meterReading = 77.0;
    state.address = 33;
    return state;
}

} // namespace

class TestAppReplug : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void settings_data();
    void settings();
    void firmware_data();
    void firmware();

private:
    // The device is back as `tty`: the main window finds only it, connects, reads and writes.
    void connectAgain(DeviceBench &bench, ToolWindow &w, BoxCatcher &catcher, const QString &tty);
};

void TestAppReplug::initTestCase()
{
    fwtest::registerReportTypes();
    dropPlatformNoise(); // after QTest has put its own message handler in place
}

void TestAppReplug::connectAgain(DeviceBench &bench, ToolWindow &w, BoxCatcher &catcher, const QString &tty)
{
    w.refresh->click();
    QCOMPARE(w.items(), QStringList{tty + QStringLiteral(" - TALVENOR GAS")});
    QVERIFY(w.choose(tty));
    const int boxesBefore = catcher.boxes.size();
    w.connect->click();
    QVERIFY(w.connected());
    w.read->click();
    QCOMPARE(catcher.boxes.size(), boxesBefore);
    QCOMPARE(w.meterReading->value(), 77.0);
    QCOMPARE(w.address->value(), 33);
    w.meterReading->setValue(5.5);
    w.setMeterReading->click();
    QCOMPARE(catcher.texts().mid(boxesBefore), QStringList{writeDone});
    QCOMPARE(bench.device(tty)->state().meterReading, 5.5);
    w.connect->click();
    QVERIFY(!w.connected());
    QVERIFY(!line::lockFileExists(tty));
}

void TestAppReplug::settings_data()
{
    QTest::addColumn<bool>("duringReadout"); // else before a write
    QTest::addColumn<QString>("tty");
    QTest::addColumn<QString>("failure");
    QTest::newRow("cable pulled during a readout") << true << "ttyUSB71" << readFailed;
    QTest::newRow("cable pulled before a write") << false << "ttyUSB72" << writeFailed;
}

void TestAppReplug::settings()
{
    QFETCH(bool, duringReadout);
    QFETCH(QString, tty);
    QFETCH(QString, failure);

    DeviceBench bench(tty, wDevice());
    QVERIFY(bench.isReady());
    ToolWindow w;
    QVERIFY(w.complete());
    BoxCatcher catcher;
    QVERIFY(w.choose(tty));
    w.connect->click();
    QVERIFY(w.connected());

    if (duringReadout) {
        // Pulled after the third row's question: the readout is half done.
        SimDevice *device = bench.device(tty);
        bool pulled = false;
        std::thread puller([&] {
            if (waitFor([device] { return device->frames().size() >= 4; }, 15000))
                pulled = bench.unplug(tty);
        });
        w.read->click();
        puller.join();
        QVERIFY(pulled);
    } else {
        w.read->click();
        QCOMPARE(catcher.texts(), QStringList());
        QVERIFY(bench.unplug(tty));
        w.meterReading->setValue(9.0);
        w.setMeterReading->click();
    }
    QCOMPARE(catcher.texts(), QStringList{failure});

    // The tool holds the dead port until the user disconnects; then nothing of it is left locked.
    QVERIFY(line::lockFileExists(tty));
    w.connect->click();
    QVERIFY(!w.connected());
    QVERIFY(!line::lockFileExists(tty));

    QVERIFY(bench.plug(tty, replugged()));
    connectAgain(bench, w, catcher, tty);
}

void TestAppReplug::firmware_data()
{
    QTest::addColumn<bool>("midTransfer"); // else while waiting for the bootloader
    QTest::addColumn<QString>("tty");
    QTest::newRow("cable pulled while waiting for the bootloader") << false << "ttyUSB73";
    QTest::newRow("cable pulled mid-transfer") << true << "ttyUSB74";
}

void TestAppReplug::firmware()
{
    QFETCH(bool, midTransfer);
    QFETCH(QString, tty);

    DeviceBench bench(tty, wDevice());
    QVERIFY(bench.isReady());
    SimBootloader *boot = bench.toAnnouncingBootloader(tty);
    // Waiting: the user never gets the bootloader to announce itself. Mid-transfer: it announces at once.
    boot->setAnnounceWhenOpened(midTransfer);
    // Line 3 is never answered, so the cable is pulled while the worker waits for that answer.
    boot->setLineResponder([](int index, const QByteArray &) {
        return index == 2 ? QByteArrayList() : QByteArrayList{QByteArray(1, '\x06')};
    });
    QTemporaryDir dir;
    const QString hexFile = smallHexFile(dir.path());
    QVERIFY(!hexFile.isEmpty());
    ToolWindow w;
    QVERIFY(w.complete());
    BoxCatcher catcher;

    int step = 0;
    bool pulled = false;
    bool workerGoneAfterTimeout = false;
    QElapsedTimer sincePull;
    const bool firstDone = runFirmwareDialog(
        catcher, w.firmwareMenu,
        [&](fwupdate &dialog) {
            if (step == 0) {
                if (!startFlash(dialog, hexFile, tty))
                    return true;
                step = 1;
            } else if (step == 1) {
                const bool ripe =
                    midTransfer ? bench.boot(tty)->receivedLines().size() >= 3
                                : dialog.findChild<QLabel *>(QStringLiteral("labelHinweis"))->isVisible();
                if (ripe) {
                    pulled = bench.unplug(tty);
                    sincePull.start();
                    step = 2;
                }
            } else if (step == 2) {
                // Mid-transfer the worker gives up on its own and goes; while waiting the user closes.
                if (midTransfer) {
                    // The box is answered before the dialog lets the worker go.
                    if (catcher.boxes.isEmpty() || dialog.hasTransferWorker())
                        return false;
                    workerGoneAfterTimeout = true;
                    return true;
                }
                return sincePull.elapsed() > 500;
            }
            return false;
        },
        30000);
    QVERIFY(firstDone);
    QVERIFY(pulled);
    QCOMPARE(catcher.texts(), midTransfer ? QStringList{flashTimeout} : QStringList());
    QCOMPARE(workerGoneAfterTimeout, midTransfer);
    // The dialog is gone and with it any worker; the dead port is not locked.
    QVERIFY(!line::lockFileExists(tty));

    // Back, still in its bootloader: a second Flash goes through.
    QVERIFY(bench.plug(tty, replugged()));
    bench.toAnnouncingBootloader(tty);
    QStringList offered;
    const bool secondDone = runFirmwareDialog(
        catcher, w.firmwareMenu,
        [&](fwupdate &dialog) {
            if (offered.isEmpty()) {
                offered = portchoice::items(dialogPortList(dialog));
                if (!startFlash(dialog, hexFile, tty))
                    return true;
            }
            return catcher.boxes.size() == (midTransfer ? 2 : 1) && !dialog.hasTransferWorker();
        },
        30000);
    QVERIFY(secondDone);
    QCOMPARE(offered, QStringList{tty + QStringLiteral(" - TALVENOR GAS")});
    QCOMPARE(catcher.texts().last(), flashDone);
    QCOMPARE(bench.boot(tty)->receivedLines().size(), 7);
    QVERIFY(!line::lockFileExists(tty));

    // It restarts with its firmware; the main window works with it.
    bench.toFirmware(tty, replugged());
    connectAgain(bench, w, catcher, tty);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TestAppReplug test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app_replug.moc"
