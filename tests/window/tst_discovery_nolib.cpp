// Port discovery from a folder without the D2XX library beside the executable. Once loaded, a library stays
// in the process, so this executable has a folder of its own and loads the library only in its last test.
#include "boxcatcher.h"
#include "link/serialinfo.h"
#include "mainwindow.h"
#include "portchoice.h"
#include "sim/testbed.h"

#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

const QString missingLibraryText =
    QStringLiteral("Die Datei ftd2xx.dll wurde nicht gefunden! Bitte prüfen Sie, "
                   "dass sich die Datei im selben Verzeichnis befindet!");

Testbed::Adapter adapter(const QString &tty, const QString &serial, const QString &product,
                         const QString &manufacturer = QStringLiteral("FTDI"),
                         const QString &vendorId = QStringLiteral("0403"))
{
    Testbed::Adapter a;
    a.ttyName = tty;
    a.serial = serial;
    a.product = product;
    a.manufacturer = manufacturer;
    a.vendorId = vendorId;
    return a;
}

// Where a library copied in by the last test would lie.
QString libraryBesideExecutable()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libftd2xx.so");
}

} // namespace

class TestDiscoveryNoLibrary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void messagePerFtdiPortAtStartUp();
    void messageAgainAtEveryRefresh();
    void noFtdiPortNoMessage();
    void libraryCopiedInIsFoundAtNextRefresh();

private:
    void checkMissingLibraryBoxes(int expected);

    std::unique_ptr<Testbed> bed;
    std::unique_ptr<BoxCatcher> recorder;
};

void TestDiscoveryNoLibrary::initTestCase()
{
    // A copy left behind by an aborted run would hide everything this test is about.
    QFile::remove(libraryBesideExecutable());
    QVERIFY(!QFile::exists(libraryBesideExecutable()));
    QVERIFY(QFile::exists(QStringLiteral(VELTRANA_FTD2XX_FILE)));
}

void TestDiscoveryNoLibrary::init()
{
    bed = std::make_unique<Testbed>();
    // Two FTDI ports (one of them the device's) and a port of another maker.
    QVERIFY(bed->addAdapter(adapter(QStringLiteral("ttyUSB48"), QStringLiteral("FT48AB"),
                                    QStringLiteral("TALVENOR_GAS"))) >= 0);
    QVERIFY(bed->addAdapter(adapter(QStringLiteral("ttyUSB49"), QStringLiteral("FT49AB"),
                                    QStringLiteral("OTHER_THING"))) >= 0);
    QVERIFY(bed->addAdapter(adapter(QStringLiteral("ttyUSB47"), QStringLiteral("PL47"),
                                    QStringLiteral("TALVENOR_GAS"), QStringLiteral("Prolific"),
                                    QStringLiteral("067b"))) >= 0);
    recorder = std::make_unique<BoxCatcher>();
    recorder->rejectOtherDialogs = true;
}

void TestDiscoveryNoLibrary::cleanup()
{
    recorder.reset();
    bed.reset();
}

void TestDiscoveryNoLibrary::cleanupTestCase()
{
    QFile::remove(libraryBesideExecutable());
}

void TestDiscoveryNoLibrary::checkMissingLibraryBoxes(int expected)
{
    QCOMPARE(recorder->boxes.size(), expected);
    for (const BoxCatcher::Box &box : qAsConst(recorder->boxes)) {
        QCOMPARE(box.text, missingLibraryText);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.title, QString());
        QVERIFY(!box.parent);
        // Shown in the middle of the refresh: buttons locked, wait cursor up.
        QVERIFY(!box.refreshEnabled);
        QVERIFY(!box.connectEnabled);
        QVERIFY(box.waitCursor);
    }
    recorder->boxes.clear();
}

void TestDiscoveryNoLibrary::messagePerFtdiPortAtStartUp()
{
    MainWindow window;
    // One box per FTDI port, all before the window was ever shown.
    const QList<BoxCatcher::Box> boxes = recorder->boxes;
    checkMissingLibraryBoxes(2);
    for (const BoxCatcher::Box &box : boxes)
        QVERIFY(!box.mainWindowVisible);

    QVERIFY(portchoice::offered(window).isEmpty());
    QCOMPARE(portchoice::names(window.knownPorts()), (QStringList{"ttyUSB48", "ttyUSB49"}));
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("C_Refresh"))->isEnabled());
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("C_Verbinden"))->isEnabled());
    QVERIFY(!QApplication::overrideCursor());
}

void TestDiscoveryNoLibrary::messageAgainAtEveryRefresh()
{
    MainWindow window;
    checkMissingLibraryBoxes(2);

    // A failed load is not remembered.
    window.findChild<QPushButton *>(QStringLiteral("C_Refresh"))->click();
    checkMissingLibraryBoxes(2);
    QVERIFY(portchoice::offered(window).isEmpty());
    QCOMPARE(portchoice::names(window.knownPorts()), (QStringList{"ttyUSB48", "ttyUSB49"}));

    QVERIFY(bed->removeAdapter(QStringLiteral("ttyUSB49")));
    window.findChild<QPushButton *>(QStringLiteral("C_Refresh"))->click();
    checkMissingLibraryBoxes(1);
    QCOMPARE(portchoice::names(window.knownPorts()), QStringList{"ttyUSB48"});
}

void TestDiscoveryNoLibrary::noFtdiPortNoMessage()
{
    QVERIFY(bed->removeAdapter(QStringLiteral("ttyUSB48")));
    QVERIFY(bed->removeAdapter(QStringLiteral("ttyUSB49")));
    MainWindow window;
    window.findChild<QPushButton *>(QStringLiteral("C_Refresh"))->click();
    QCOMPARE(recorder->boxes.size(), 0);
    QVERIFY(!window.portFinder().hasLookedForLibrary());
    QVERIFY(portchoice::offered(window).isEmpty());
    QVERIFY(window.knownPorts().isEmpty());
}

void TestDiscoveryNoLibrary::libraryCopiedInIsFoundAtNextRefresh()
{
    MainWindow window;
    checkMissingLibraryBoxes(2);

    QVERIFY(QFile::copy(QStringLiteral(VELTRANA_FTD2XX_FILE), libraryBesideExecutable()));
    window.findChild<QPushButton *>(QStringLiteral("C_Refresh"))->click();
    QCOMPARE(recorder->boxes.size(), 0);
    QVERIFY(window.portFinder().isLibraryLoaded());
    QCOMPARE(portchoice::offered(window), QStringList{"ttyUSB48 - TALVENOR GAS"});
    QCOMPARE(portchoice::names(window.knownPorts()), (QStringList{"ttyUSB48", "ttyUSB49"}));
}

QTEST_MAIN(TestDiscoveryNoLibrary)
#include "tst_discovery_nolib.moc"
