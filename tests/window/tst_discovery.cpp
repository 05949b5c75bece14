// Port discovery through the real stack: fake adapters in umockdev, Qt's port listing, our D2XX layer beside
// the executable, and the refresh of a real MainWindow.
#include "boxcatcher.h"
#include "link/serialinfo.h"
#include "mainwindow.h"
#include "portchoice.h"
#include "sim/simdevice.h"
#include "sim/testbed.h"

#include <QComboBox>
#include <QPushButton>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtTest>

#include <memory>

// Lets a list of adapters be a column of a test table. It has to stand outside any namespace and
// before the first use in addColumn() or QFETCH.
Q_DECLARE_METATYPE(Testbed::Adapter)

namespace {

// The defaults describe an adapter that counts as an FTDI one, so a test names just the property
// it wants to differ.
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

// An adapter the tool should offer. The product has an underscore where the item in the combo box
// shows a blank.
Testbed::Adapter gas(const QString &tty, const QString &serial)
{
    return adapter(tty, serial, QStringLiteral("TALVENOR_GAS"));
}

// Has the same product text as gas(), so manufacturer and vendor id alone are what keeps it out of
// the lists.
Testbed::Adapter prolific(const QString &tty)
{
    return adapter(tty, QStringLiteral("PL2303X"), QStringLiteral("TALVENOR_GAS"), QStringLiteral("Prolific"),
                   QStringLiteral("067b"));
}

// An adapter whose USB device (what the D2XX layer reads) tells another serial number or product than the
// port listing does. Raw devices use USB ports from 40 on, clear of the ones addAdapter() counts up from 1.
QString adapterWithUsbStrings(const Testbed::Adapter &a, int usbPort, const QString &usbSerialLine,
                              const QString &usbProductLine)
{
    // Skips the six characters of "ttyUSB": "ttyUSB46" gives 46. A name with another beginning
    // would not give its number here.
    const int minor = a.ttyName.mid(6).toInt();
    QString text = Testbed::describe(a, usbPort, minor);
    // Both lines must match the text of describe() exactly, including the line end. Otherwise
    // replace() finds nothing and the device keeps its original strings.
    const QString usbSerial = QStringLiteral("A: serial=%1\n").arg(a.serial);
    const QString usbProduct = QStringLiteral("A: product=%1\n").arg(a.product);
    // The USB device comes last in the description; only its attributes are replaced.
    const int device = text.lastIndexOf(QStringLiteral("P: "));
    // The head, with the serial port's part, keeps the original strings for the port listing. The
    // tail alone is what the D2XX layer gets to see differently.
    QString head = text.left(device);
    QString tail = text.mid(device);
    tail.replace(usbSerial, usbSerialLine + QLatin1Char('\n'));
    tail.replace(usbProduct, usbProductLine + QLatin1Char('\n'));
    return head + tail;
}

// A USB device the D2XX layer lists but that has no serial port.
QString d2xxOnlyDevice(int usbPort, const QStringList &attributes)
{
    // The path line opens the record, the E: lines are its properties, and the caller's attribute
    // lines follow as they are.
    QString text = QStringLiteral("P: /devices/pci0000:00/0000:00:14.0/usb1/1-%1\n").arg(usbPort);
    text += QStringLiteral("E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n");
    for (const QString &attribute : attributes)
        text += attribute + QLatin1Char('\n');
    // The extra line end leaves a blank line, which closes the device's record.
    return text + QLatin1Char('\n');
}

// The FTDI ports of the system listing, in its order.
QStringList listedFtdiPorts()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        // An exact comparison, case included, as the refresh is expected to do it: a manufacturer
        // "ftdi" does not count.
        if (info.manufacturer() == QLatin1String("FTDI"))
            names << info.portName();
    }
    return names;
}

} // namespace

// Qt Test calls init() and cleanup() around every test function and every data row, so each starts
// with an empty system and no recorded boxes. Windows and discovery objects are locals of the
// tests and are gone before cleanup() takes the testbed away.
class TestDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void refresh_data();
    void refresh();
    void itemsFollowTheSystemListing();
    void noFtdiPortLeavesTheLibraryAlone();
    void refreshBlocksTheButtonsAndRestoresThem();
    void refreshReplacesItemsAndPortList();
    void isGasDevice_data();
    void isGasDevice();
    void diagnosticLines();
    void refreshWhileConnectedLeavesThePortAlone();

private:
    std::unique_ptr<MainWindow> openWindow();
    QPushButton *button(MainWindow &window, const char *name);

    std::unique_ptr<Testbed> bed;
    std::unique_ptr<BoxCatcher> recorder;
};

void TestDiscovery::init()
{
    bed = std::make_unique<Testbed>();
    recorder = std::make_unique<BoxCatcher>();
    recorder->rejectOtherDialogs = true;
}

void TestDiscovery::cleanup()
{
    // The D2XX layer is beside this executable: no refresh may ever show a box here.
    const int boxes = recorder->boxes.size();
    // Released before the comparison, since a failed QCOMPARE returns at once; the count was taken
    // beforehand for the same reason.
    recorder.reset();
    bed.reset();
    QCOMPARE(boxes, 0);
}

// The window runs a refresh in its constructor, so adapters that should be in its first list have
// to be added before this call.
std::unique_ptr<MainWindow> TestDiscovery::openWindow()
{
    return std::make_unique<MainWindow>();
}

// Gives null for an unknown name, and the callers use the result without a check, so the name has
// to be that of a push button in the window.
QPushButton *TestDiscovery::button(MainWindow &window, const char *name)
{
    return window.findChild<QPushButton *>(QLatin1String(name));
}

// Each row has two results: items are the entries offered in the combo box, ports are all FTDI
// ports the window knows of, offered or not. rawDevices holds ready-made descriptions for devices
// that addAdapter() can't express.
void TestDiscovery::refresh_data()
{
    QTest::addColumn<QList<Testbed::Adapter>>("adapters");
    QTest::addColumn<QString>("rawDevices");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("ports");

    const QString t40 = QStringLiteral("ttyUSB40");
    const QString t41 = QStringLiteral("ttyUSB41");
    const QString t42 = QStringLiteral("ttyUSB42");
    const QString t43 = QStringLiteral("ttyUSB43");

    QTest::newRow("gas adapter") << QList<Testbed::Adapter>{gas(t40, QStringLiteral("FT40AB"))} << QString()
                                 << QStringList{"ttyUSB40 - TALVENOR GAS"} << QStringList{t40};
    // The port is known because of its manufacturer but not offered because of its product, so it
    // shows up in ports alone.
    QTest::newRow("other equipment") << QList<Testbed::Adapter>{adapter(t40, QStringLiteral("FT40AB"),
                                                                        QStringLiteral("OTHER_THING"))}
                                     << QString() << QStringList{} << QStringList{t40};
    // The product is compared without trimming, so one blank at the end is enough to keep the port
    // from being offered.
    QTest::newRow("description with a trailing blank")
        << QList<Testbed::Adapter>{adapter(t40, QStringLiteral("FT40AB"), QStringLiteral("TALVENOR_GAS "))}
        << QString() << QStringList{} << QStringList{t40};
    QTest::newRow("description in other letter case")
        << QList<Testbed::Adapter>{adapter(t40, QStringLiteral("FT40AB"), QStringLiteral("talvenor_gas"))}
        << QString() << QStringList{} << QStringList{t40};
    // Other letters in the manufacturer remove the port from both lists, while other letters in
    // the product remove it from the items alone.
    QTest::newRow("manufacturer in other letter case")
        << QList<Testbed::Adapter>{adapter(t40, QStringLiteral("FT40AB"), QStringLiteral("TALVENOR_GAS"),
                                           QStringLiteral("ftdi"))}
        << QString() << QStringList{} << QStringList{};
    QTest::newRow("not made by FTDI")
        << QList<Testbed::Adapter>{prolific(t40)} << QString() << QStringList{} << QStringList{};
    QTest::newRow("no serial port at all")
        << QList<Testbed::Adapter>{} << QString() << QStringList{} << QStringList{};
    // Shows all three outcomes side by side: ttyUSB40 and ttyUSB43 are offered, ttyUSB41 is known
    // but not offered, ttyUSB42 is in neither list.
    QTest::newRow("mixed, in listing order")
        << QList<Testbed::Adapter>{gas(t40, QStringLiteral("FT40AB")),
                                   adapter(t41, QStringLiteral("FT41AB"), QStringLiteral("OTHER_THING")),
                                   prolific(t42), gas(t43, QStringLiteral("FT43AB"))}
        << QString() << QStringList{"ttyUSB40 - TALVENOR GAS", "ttyUSB43 - TALVENOR GAS"}
        << QStringList{t40, t41, t43};

    // The port listing's serial number may carry one letter more than the D2XX serial number.
    const Testbed::Adapter t46 = gas(QStringLiteral("ttyUSB46"), QStringLiteral("FT46ABA"));
    QTest::newRow("port serial is the device serial and one letter")
        << QList<Testbed::Adapter>{}
        << adapterWithUsbStrings(t46, 46, QStringLiteral("A: serial=FT46AB"),
                                 QStringLiteral("A: product=TALVENOR_GAS"))
        << QStringList{"ttyUSB46 - TALVENOR GAS"} << QStringList{QStringLiteral("ttyUSB46")};
    const Testbed::Adapter t46short = gas(QStringLiteral("ttyUSB46"), QStringLiteral("FT46A"));
    // The match works in one direction: the port's serial has to contain the device's. "FT46A"
    // does not contain "FT46AB", so the port is known but not offered.
    QTest::newRow("device serial longer than the port serial")
        << QList<Testbed::Adapter>{}
        << adapterWithUsbStrings(t46short, 46, QStringLiteral("A: serial=FT46AB"),
                                 QStringLiteral("A: product=TALVENOR_GAS"))
        << QStringList{} << QStringList{QStringLiteral("ttyUSB46")};
    // An H: line carries its value as hex digits, which allows bytes such as 0xff that no UTF-8
    // text contains. With such strings the device does not match, and the port stays known without
    // being offered.
    QTest::newRow("device strings that are not UTF-8")
        << QList<Testbed::Adapter>{}
        << adapterWithUsbStrings(gas(QStringLiteral("ttyUSB46"), QStringLiteral("FT46AB")), 46,
                                 QStringLiteral("H: serial=") + QByteArray("FT46AB\xff").toHex(),
                                 QStringLiteral("H: product=") + QByteArray("TALVENOR_GAS\xfe").toHex())
        << QStringList{} << QStringList{QStringLiteral("ttyUSB46")};

    // A D2XX device with an empty serial number described "TALVENOR_GAS" claims every FTDI port.
    QTest::newRow("empty device serial matches every FTDI port")
        << QList<Testbed::Adapter>{adapter(t40, QStringLiteral("FT40AB"), QStringLiteral("OTHER_A")),
                                   adapter(t41, QStringLiteral("FT41AB"), QStringLiteral("OTHER_B")),
                                   prolific(t42)}
        << d2xxOnlyDevice(48, {QStringLiteral("A: idVendor=0403"), QStringLiteral("A: idProduct=6001"),
                               QStringLiteral("A: product=TALVENOR_GAS")})
        << QStringList{"ttyUSB40 - OTHER A", "ttyUSB41 - OTHER B"} << QStringList{t40, t41};
}

void TestDiscovery::refresh()
{
    QFETCH(QList<Testbed::Adapter>, adapters);
    QFETCH(QString, rawDevices);
    QFETCH(QStringList, items);
    QFETCH(QStringList, ports);

    // addAdapter() reports failure by a negative number, so a broken set-up ends the test here and
    // not in a confusing comparison later.
    for (const Testbed::Adapter &a : adapters)
        QVERIFY(bed->addAdapter(a) >= 0);
    if (!rawDevices.isEmpty())
        QVERIFY(bed->addFromString(rawDevices));

    // The constructor runs the refresh once; the button runs the same again.
    const auto window = openWindow();
    QCOMPARE(portchoice::offered(*window), items);
    QCOMPARE(portchoice::names(window->knownPorts()), ports);
    auto *combo = window->findChild<QComboBox *>(QStringLiteral("C_Port"));
    // With items the first one is preselected; an empty combo box has index -1.
    QCOMPARE(combo->currentIndex(), items.isEmpty() ? -1 : 0);

    button(*window, "C_Refresh")->click();
    // The same lists as before the click: a refresh that appended instead of replacing would show
    // each entry twice.
    QCOMPARE(portchoice::offered(*window), items);
    QCOMPARE(portchoice::names(window->knownPorts()), ports);

    // The entries are the listing's, also for the ports not offered.
    for (const PortEntry &entry : window->knownPorts()) {
        // Looks the port up by name in the system's listing again, independently of what the
        // window has stored.
        const QSerialPortInfo info(entry.portName);
        QCOMPARE(entry.description, info.description());
        QCOMPARE(entry.serialNumber, info.serialNumber());
    }
}

void TestDiscovery::itemsFollowTheSystemListing()
{
    // Added out of name order: the combo box keeps the order of the system's listing, whatever it is.
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB45"), QStringLiteral("FT45AB"))) >= 0);
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB41"), QStringLiteral("FT41AB"))) >= 0);
    // Not a gas adapter, so it must be missing among the items and still keep its place in the
    // list of known ports.
    QVERIFY(bed->addAdapter(
                adapter(QStringLiteral("ttyUSB44"), QStringLiteral("FT44AB"), QStringLiteral("X"))) >= 0);
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB43"), QStringLiteral("FT43AB"))) >= 0);

    // The expected order comes from the listing itself, so the test does not depend on how the
    // system sorts. The size check makes sure that all four adapters are really in it.
    const QStringList listed = listedFtdiPorts();
    QCOMPARE(listed.size(), 4);
    QStringList expected;
    for (const QString &name : listed) {
        if (name != QLatin1String("ttyUSB44"))
            expected << name + QStringLiteral(" - TALVENOR GAS");
    }

    const auto window = openWindow();
    QCOMPARE(portchoice::offered(*window), expected);
    QCOMPARE(portchoice::names(window->knownPorts()), listed);
}

void TestDiscovery::noFtdiPortLeavesTheLibraryAlone()
{
    // There is a serial port, but not an FTDI one, so neither the refresh in the constructor nor
    // the one by the button has a reason to load the library.
    QVERIFY(bed->addAdapter(prolific(QStringLiteral("ttyUSB46"))) >= 0);
    const auto window = openWindow();
    button(*window, "C_Refresh")->click();
    // No load was ever attempted: the handle still has no file name.
    QVERIFY(!window->portFinder().hasLookedForLibrary());
    QVERIFY(!window->portFinder().isLibraryLoaded());
    QVERIFY(portchoice::offered(*window).isEmpty());
    QVERIFY(window->knownPorts().isEmpty());

    // The first FTDI port makes the next refresh load it.
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB40"), QStringLiteral("FT40AB"))) >= 0);
    // The same window loads the library now, so an adapter plugged in later is found without a
    // restart.
    button(*window, "C_Refresh")->click();
    QVERIFY(window->portFinder().isLibraryLoaded());
    QCOMPARE(portchoice::offered(*window), QStringList{"ttyUSB40 - TALVENOR GAS"});
}

void TestDiscovery::refreshBlocksTheButtonsAndRestoresThem()
{
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB40"), QStringLiteral("FT40AB"))) >= 0);
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB41"), QStringLiteral("FT41AB"))) >= 0);
    const auto window = openWindow();
    auto *combo = window->findChild<QComboBox *>(QStringLiteral("C_Port"));
    QCOMPARE(combo->count(), 2);
    // Moves away from the preselected first item, so that the return to index 0 at the end means
    // something.
    combo->setCurrentIndex(1);
    QVERIFY(!QApplication::overrideCursor());

    // The one event pass of the refresh runs this timer: it sees what the user sees during the blocking work.
    bool sampled = false;
    // The starting values are the opposite of what is expected during the refresh, so the checks
    // can't pass by default.
    bool refreshEnabled = true;
    bool connectEnabled = true;
    bool waitCursor = false;
    // A timer of 0 ms still needs an event pass to fire. This test runs none of its own before the
    // click, so the lambda is called from inside the refresh.
    QTimer::singleShot(0, this, [&] {
        sampled = true;
        refreshEnabled = button(*window, "C_Refresh")->isEnabled();
        connectEnabled = button(*window, "C_Verbinden")->isEnabled();
        waitCursor =
            QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    });
    button(*window, "C_Refresh")->click();

    // Without this check, a refresh that no longer processes events would show up just as wrong
    // button states.
    QVERIFY(sampled);
    QVERIFY(!refreshEnabled);
    QVERIFY(!connectEnabled);
    QVERIFY(waitCursor);
    QVERIFY(button(*window, "C_Refresh")->isEnabled());
    QVERIFY(button(*window, "C_Verbinden")->isEnabled());
    QVERIFY(!QApplication::overrideCursor());
    // The old selection is gone with the old items.
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->currentIndex(), 0);
}

void TestDiscovery::refreshReplacesItemsAndPortList()
{
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB40"), QStringLiteral("FT40AB"))) >= 0);
    const auto window = openWindow();
    QCOMPARE(portchoice::offered(*window), QStringList{"ttyUSB40 - TALVENOR GAS"});

    // All changes are made between two refreshes, so the window has to notice one adapter gone and
    // two new ones in a single click.
    QVERIFY(bed->removeAdapter(QStringLiteral("ttyUSB40")));
    QVERIFY(bed->addAdapter(
                adapter(QStringLiteral("ttyUSB42"), QStringLiteral("FT42AB"), QStringLiteral("X"))) >= 0);
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB41"), QStringLiteral("FT41AB"))) >= 0);
    button(*window, "C_Refresh")->click();
    QCOMPARE(portchoice::offered(*window), QStringList{"ttyUSB41 - TALVENOR GAS"});
    // Two ports are known and one is offered, because ttyUSB42 has another product.
    QCOMPARE(portchoice::names(window->knownPorts()).size(), 2);
    QVERIFY(!portchoice::names(window->knownPorts()).contains(QStringLiteral("ttyUSB40")));

    QVERIFY(bed->removeAdapter(QStringLiteral("ttyUSB41")));
    QVERIFY(bed->removeAdapter(QStringLiteral("ttyUSB42")));
    button(*window, "C_Refresh")->click();
    QVERIFY(portchoice::offered(*window).isEmpty());
    QVERIFY(window->knownPorts().isEmpty());
    // The connect button stays usable with an empty list; a click then brings the hint to choose a
    // port.
    QVERIFY(button(*window, "C_Verbinden")->isEnabled());
}

void TestDiscovery::isGasDevice_data()
{
    QTest::addColumn<QString>("portSerial");
    QTest::addColumn<bool>("gasDevice");

    QTest::newRow("same serial") << QStringLiteral("FT40AB") << true;
    QTest::newRow("one letter more") << QStringLiteral("FT40ABA") << true;
    // The device's serial may stand anywhere in the port's serial, not just at its beginning.
    QTest::newRow("inside a longer serial") << QStringLiteral("xxFT40ABxx") << true;
    // The opposite case: here the port's serial is part of the device's, which is not a match.
    QTest::newRow("one letter less") << QStringLiteral("FT40A") << false;
    QTest::newRow("other letter case") << QStringLiteral("ft40ab") << false;
    // An empty port serial contains none of the devices' serials, so it matches nothing.
    QTest::newRow("empty") << QString() << false;
    // A device with this serial exists, but its product is "X", so the serial alone is not enough.
    QTest::newRow("serial of a device of other equipment") << QStringLiteral("FT41AB") << false;
    QTest::newRow("serial of a device described in lower case") << QStringLiteral("FT49AB") << false;
}

// Asks isGasDevice() directly with serials that need not belong to any port. Three devices are
// present: one gas adapter, one with another product and one whose product is written in small
// letters.
void TestDiscovery::isGasDevice()
{
    QFETCH(QString, portSerial);
    QFETCH(bool, gasDevice);

    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB40"), QStringLiteral("FT40AB"))) >= 0);
    QVERIFY(bed->addAdapter(
                adapter(QStringLiteral("ttyUSB41"), QStringLiteral("FT41AB"), QStringLiteral("X"))) >= 0);
    // Has no serial port, so it is missing from the ports compared below, while its serial can
    // still be asked for.
    QVERIFY(bed->addFromString(
        d2xxOnlyDevice(49, {QStringLiteral("A: idVendor=0403"), QStringLiteral("A: serial=FT49AB"),
                            QStringLiteral("A: product=talvenor_gas")})));

    serialinfo discovery;
    QList<PortEntry> ports;
    discovery.getComPorts(ports);
    QCOMPARE(portchoice::names(ports), (QStringList{"ttyUSB40", "ttyUSB41"}));
    QCOMPARE(discovery.isGasDevice(portSerial), gasDevice);
}

void TestDiscovery::diagnosticLines()
{
    // Each D2XX device is written out, serial number first.
    QVERIFY(bed->addAdapter(gas(QStringLiteral("ttyUSB40"), QStringLiteral("FT40AB"))) >= 0);
    // More than silencing output: Qt Test fails the test if an announced message does not come, so
    // each of these calls is a check. They have to stand before the code that writes the messages.
    QTest::ignoreMessage(QtDebugMsg, "FT40AB");
    QTest::ignoreMessage(QtDebugMsg, "TALVENOR_GAS");
    {
        // Lives in a block of its own, so the second half starts with a new object that has not
        // seen this adapter.
        serialinfo discovery;
        QList<PortEntry> ports;
        discovery.getComPorts(ports);
        QCOMPARE(ports.size(), 1);
    }

    // FTDI ports whose USB devices the D2XX layer does not count as FTDI: the list stays empty, so every
    // FTDI port asks again, each time with "No FTDI Device" and no message box.
    QVERIFY(bed->removeAdapter(QStringLiteral("ttyUSB40")));
    // The port listing names the expected manufacturer, so the port is known, but the vendor id is
    // a different one from the 0403 used elsewhere here.
    QVERIFY(bed->addAdapter(adapter(QStringLiteral("ttyUSB41"), QStringLiteral("FT41AB"),
                                    QStringLiteral("TALVENOR_GAS"), QStringLiteral("FTDI"),
                                    QStringLiteral("1234"))) >= 0);
    QVERIFY(bed->addAdapter(adapter(QStringLiteral("ttyUSB42"), QStringLiteral("FT42AB"),
                                    QStringLiteral("TALVENOR_GAS"), QStringLiteral("FTDI"),
                                    QStringLiteral("1234"))) >= 0);
    // One call accounts for one message, so two ports need two calls.
    QTest::ignoreMessage(QtDebugMsg, "No FTDI Device");
    QTest::ignoreMessage(QtDebugMsg, "No FTDI Device");
    serialinfo discovery;
    QList<PortEntry> ports;
    discovery.getComPorts(ports);
    QCOMPARE(portchoice::names(ports), (QStringList{"ttyUSB41", "ttyUSB42"}));
    QVERIFY(!discovery.isGasDevice(QStringLiteral("FT41AB")));
}

void TestDiscovery::refreshWhileConnectedLeavesThePortAlone()
{
    // The result is also the device's end of the simulated line, which is handed to SimDevice
    // below.
    const int master = bed->addAdapter(gas(QStringLiteral("ttyUSB40"), QStringLiteral("FT40AB")));
    QVERIFY(master >= 0);
    SimDevice::State state;
    // Line setting 0 is the first one a connect tries, so the device answers the first identify
    // frame.
    state.protocol = 0;
    // Declared before the window and therefore destroyed after it, so the window does not lose its
    // device while it still exists.
    SimDevice device(master, state);
    device.start();

    const auto window = openWindow();
    auto *connectButton = button(*window, "C_Verbinden");
    connectButton->click();
    QCOMPARE(connectButton->text(), QStringLiteral("Verbindung trennen"));
    // Right after a connect the refresh button is disabled; once the settings have been read it
    // can be clicked, which this test needs.
    button(*window, "pushButtonReadSettings")->click();
    QVERIFY(button(*window, "C_Refresh")->isEnabled());

    // Taken after connecting and reading, so any setting applied from here on would be the
    // refresh's doing.
    const int settingsApplied = device.lineSettingHistory().size();
    device.clearFrames();
    button(*window, "C_Refresh")->click();

    // Nothing went to the device and its line setting stayed; the port is still the tool's and still works.
    QVERIFY(device.frames().isEmpty());
    QCOMPARE(device.lineSettingHistory().size(), settingsApplied);
    QCOMPARE(connectButton->text(), QStringLiteral("Verbindung trennen"));
    QCOMPARE(portchoice::offered(*window), QStringList{"ttyUSB40 - TALVENOR GAS"});
    QSerialPort intruder(QStringLiteral("ttyUSB40"));
    // A second port object must not get in while the tool holds the port. If it did, the refresh
    // would have closed the connection behind an unchanged button text.
    QVERIFY(!intruder.open(QIODevice::ReadWrite));
    // Reading once more shows that the connection still carries data. The first frame sent must be
    // the protocol query, with nothing left over from the refresh before it.
    button(*window, "pushButtonReadSettings")->click();
    QVERIFY(!device.frames().isEmpty());
    QCOMPARE(device.frames().first(), QByteArray("/?!METERPROTOCOL!"));

    // Disconnects while the device is still running, and stops the device after that.
    connectButton->click();
    QCOMPARE(connectButton->text(), QStringLiteral("Verbinden"));
    device.stop();
}

// Supplies main() with a QApplication. Unlike the connect tests, this program has no helper
// process to serve and needs no main() of its own.
QTEST_MAIN(TestDiscovery)
#include "tst_discovery.moc"
