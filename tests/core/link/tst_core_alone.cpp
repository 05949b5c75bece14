// The device core links and runs without Qt's GUI and widget libraries: this executable links the whole core
// library (every object of it, used or not) and nothing of the window.
#include "firmware/fwthread.h"
#include "link/devicesession.h"
#include "link/gasports.h"
#include "link/serialinfo.h"

#include <QFile>
#include <QSerialPortInfo>
#include <QtTest>

class TestCoreAlone : public QObject
{
    Q_OBJECT

private slots:
    void noGuiLibraryLoaded();
    void sessionWithoutWidgets();
};

void TestCoreAlone::noGuiLibraryLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(mapped.contains(VELTRANA_QT_LIBRARY "Core"), "the check does not see Qt's libraries");
    QVERIFY2(mapped.contains(VELTRANA_QT_LIBRARY "SerialPort"), "the check does not see Qt's libraries");
    QVERIFY2(!mapped.contains(VELTRANA_QT_LIBRARY "Widgets"), "the core pulls in QtWidgets");
    QVERIFY2(!mapped.contains(VELTRANA_QT_LIBRARY "Gui"), "the core pulls in QtGui");
}

// What a front end without widgets does first: list the ports and try one.
void TestCoreAlone::sessionWithoutWidgets()
{
    serialinfo discovery;
    int missing = 0;
    discovery.setLibraryMissingHandler([&missing] { ++missing; });
    QList<PortEntry> portList;
    const QList<PortEntry> offered = gasPorts(discovery, portList);

    // Every FTDI port the system lists, in its order; the ports offered are among them, in the same order.
    QStringList ftdiPorts;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (info.manufacturer() == QLatin1String("FTDI"))
            ftdiPorts << info.portName();
    }
    QStringList listed;
    for (const PortEntry &entry : qAsConst(portList))
        listed << entry.portName;
    QCOMPARE(listed, ftdiPorts);
    int at = 0;
    for (const PortEntry &entry : offered) {
        while (at < portList.size() && portList.at(at).portName != entry.portName)
            ++at;
        QVERIFY2(at < portList.size(), qPrintable(entry.portName));
        QCOMPARE(portList.at(at).serialNumber, entry.serialNumber);
        ++at;
    }
    // The D2XX library is looked for only for an FTDI port; a missing one is told to the handler.
    QCOMPARE(discovery.hasLookedForLibrary(), !ftdiPorts.isEmpty());
    QCOMPARE(missing > 0, discovery.hasLookedForLibrary() && !discovery.isLibraryLoaded());

    DeviceSession session;
    const ConnectResult result = session.connectDevice(QStringLiteral("ttyVELTRANANOSUCHPORT"));
    QCOMPARE(result.status, ConnectResult::OpenFailed);
    QVERIFY(!result.errorText.isEmpty());
    QVERIFY(!session.isOpen());
    QCOMPARE(session.writeSetting(QStringLiteral("SETDEVADDR"), QStringLiteral("5")), WriteStatus::NoReply);
}

QTEST_GUILESS_MAIN(TestCoreAlone)
#include "tst_core_alone.moc"
