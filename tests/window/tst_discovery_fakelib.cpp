// Port discovery against a stand-in D2XX library (fakeftd2xx.c) beside the executable, for what sysfs cannot
// produce. Built twice: with the full stand-in, and (DISCOVERY_WITHOUT_GET_LIST) with one that lacks
// FT_GetDeviceInfoList.
#include "boxcatcher.h"
#include "link/serialinfo.h"
#include "mainwindow.h"
#include "portchoice.h"
#include "sim/testbed.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

Testbed::Adapter gas(const QString &tty, const QString &serial)
{
    Testbed::Adapter a;
    a.ttyName = tty;
    a.serial = serial;
    return a;
}

} // namespace

class TestDiscoveryFakeLibrary : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
#ifdef DISCOVERY_WITHOUT_GET_LIST
    void missingEntryPoint();
#else
    void noDeviceListed_data();
    void noDeviceListed();
    void countBeyondTheRoomGiven();
    void fieldsFilledToTheBrim();
#endif

private:
    std::unique_ptr<Testbed> bed;
    std::unique_ptr<BoxCatcher> recorder;
};

void TestDiscoveryFakeLibrary::init()
{
    bed = std::make_unique<Testbed>();
    recorder = std::make_unique<BoxCatcher>();
    recorder->rejectOtherDialogs = true;
}

void TestDiscoveryFakeLibrary::cleanup()
{
    // The library is there: whatever it answers, the user never gets a box.
    const int boxes = recorder->boxes.size();
    recorder.reset();
    bed.reset();
    QCOMPARE(boxes, 0);
}

#ifdef DISCOVERY_WITHOUT_GET_LIST

void TestDiscoveryFakeLibrary::missingEntryPoint()
{
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB142"), QStringLiteral("FT140AB"))) >= 0);
    QTest::ignoreMessage(QtDebugMsg, "No FTDI Device");
    MainWindow window;
    QVERIFY(window.portFinder().isLibraryLoaded());
    QVERIFY(portchoice::offered(window).isEmpty());
    QCOMPARE(portchoice::names(window.knownPorts()), QStringList{"ttyUSB142"});
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("C_Verbinden"))->isEnabled());
}

#else

void TestDiscoveryFakeLibrary::noDeviceListed_data()
{
    QTest::addColumn<QByteArray>("fakeCase");
    QTest::addColumn<uint>("room");
    QTest::newRow("status other than OK") << QByteArray("error") << 1u;
    QTest::newRow("no device") << QByteArray("zero") << 0u;
}

void TestDiscoveryFakeLibrary::noDeviceListed()
{
    QFETCH(QByteArray, fakeCase);
    QFETCH(uint, room);
    qputenv("VELTRANA_FAKE_D2XX", fakeCase);
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB140"), QStringLiteral("FT140AB"))) >= 0);
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB141"), QStringLiteral("FT141AB"))) >= 0);

    // The list stays empty, so each FTDI port asks again.
    QTest::ignoreMessage(QtDebugMsg, "No FTDI Device");
    QTest::ignoreMessage(QtDebugMsg, "No FTDI Device");
    MainWindow window;
    QVERIFY(portchoice::offered(window).isEmpty());
    QCOMPARE(portchoice::names(window.knownPorts()), (QStringList{"ttyUSB140", "ttyUSB141"}));
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("C_Verbinden"))->isEnabled());
    QVERIFY(!QApplication::overrideCursor());

    // Even for a count of 0 the library gets a real buffer and the count as its room.
    QLibrary stub(QCoreApplication::applicationDirPath() + QStringLiteral("/ftd2xx"));
    const auto *lastRoom = reinterpret_cast<const uint32_t *>(stub.resolve("fakeLastRoom"));
    const auto *nullBuffer = reinterpret_cast<const int *>(stub.resolve("fakeLastBufferWasNull"));
    QVERIFY(lastRoom && nullBuffer);
    QCOMPARE(*lastRoom, uint32_t(room));
    QCOMPARE(*nullBuffer, 0);
}

void TestDiscoveryFakeLibrary::countBeyondTheRoomGiven()
{
    // The library fills its one record but claims a thousand: only the record there is counts (the sanitizer
    // build would catch a read past the buffer).
    qputenv("VELTRANA_FAKE_D2XX", "overcount");
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB140"), QStringLiteral("FT140AB"))) >= 0);
    QTest::ignoreMessage(QtDebugMsg, "FT140AB");
    QTest::ignoreMessage(QtDebugMsg, "TALVENOR_GAS");
    MainWindow window;
    QCOMPARE(portchoice::offered(window), QStringList{"ttyUSB140 - TALVENOR GAS"});
}

void TestDiscoveryFakeLibrary::fieldsFilledToTheBrim()
{
    // Serial number (16) and description (64) without a terminating zero: each field ends at its size, not
    // at the next zero byte of the record.
    qputenv("VELTRANA_FAKE_D2XX", "brim");
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB140"), QStringLiteral("FT140ABCDEFGHIJK"))) >= 0);
    QTest::ignoreMessage(QtDebugMsg, "FT140ABCDEFGHIJK");
    QTest::ignoreMessage(QtDebugMsg, "TALVENOR_GAS");
    QTest::ignoreMessage(QtDebugMsg, "FT141AB");
    QTest::ignoreMessage(QtDebugMsg, "0123456789012345678901234567890123456789012345678901234567890123");
    MainWindow window;
    QCOMPARE(portchoice::offered(window), QStringList{"ttyUSB140 - TALVENOR GAS"});
}

#endif

QTEST_MAIN(TestDiscoveryFakeLibrary)
#include "tst_discovery_fakelib.moc"
