// The D2XX layer as the tool loads it (QLibrary from beside the executable), fed good and bad sysfs data by
// umockdev.
#include "d2xxapi.h"

#include "devicebench.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// One USB device on a bus of its own (usb2), so raw devices never meet the testbed's adapters on usb1.
QString usbDevice(const QString &port, const QStringList &attributes)
{
    // One block in umockdev's text format: a "P:" line with the device path, "E:" lines for udev
    // properties, then the attribute lines the caller supplies.
    QString text = QStringLiteral("P: /devices/pci0000:00/0000:00:14.0/usb2/2-%1\n").arg(port);
    text += QStringLiteral("E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n");
    for (const QString &attribute : attributes)
        text += attribute + QLatin1Char('\n');
    // The blank line ends the block, so blocks of several devices can be joined with + and added
    // in one go.
    return text + QLatin1Char('\n');
}

// A plain FTDI chip with the given strings.
QString ftdiDevice(const QString &port, const QString &serial, const QString &product)
{
    return usbDevice(port, {QStringLiteral("A: idVendor=0403"), QStringLiteral("A: idProduct=6001"),
                            QStringLiteral("A: serial=") + serial, QStringLiteral("A: product=") + product});
}

// "H:" writes an attribute from hex, so any byte can be put into sysfs.
QString hexAttribute(const char *name, const QByteArray &bytes)
{
    // A line end or a zero byte could not stand in a plain "A:" line of this line-based text; as
    // hex digits both get through.
    return QStringLiteral("H: %1=%2").arg(QLatin1String(name), QString::fromLatin1(bytes.toHex()));
}

// The text up to the first zero byte, or all `size` bytes when there is none, so an unterminated
// field is never read past its end.
QByteArray field(const char *data, int size)
{
    return QByteArray(data, int(qstrnlen(data, uint(size))));
}

// Buffers are filled with this before a call. It is not zero, so a stray terminator or a cleared
// byte shows up as a change too.
const unsigned char canary = 0xA5;

} // namespace

// The library is loaded once and serves all tests, while the simulated bus is new for each. A list
// taken in an earlier test says nothing about the present bus, so every test calls createList
// before it relies on getList.
class TestFtd2xx : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void records_data();
    void records();
    void typeAndLocation();
    void testbedAdapter();
    void fillsAtMostTheRoomGiven_data();
    void fillsAtMostTheRoomGiven();
    void snapshotUntilNextCreate();
    void nullPointers();
    void concurrentCallers();

private:
    // Runs both calls as the tool does; the records of the enumeration.
    std::vector<d2xx_device_record> enumerate();
    void addManyDevices(int count);

    QLibrary library;
    // Null until initTestCase has resolved them. If that fails, Qt Test runs none of the test
    // functions, so none calls through a null pointer.
    d2xx_create_device_info_list_fn createList = nullptr;
    d2xx_get_device_info_list_fn getList = nullptr;
    std::unique_ptr<DeviceBench> bench;
};

void TestFtd2xx::initTestCase()
{
    // The full path keeps the loader from searching the system's library directories. QLibrary
    // adds the platform's prefix and suffix to the bare name by itself.
    library.setFileName(QCoreApplication::applicationDirPath() + QStringLiteral("/ftd2xx"));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    // resolve() returns an untyped function pointer. The compiler cannot check these casts, so the
    // types in the header must match what the library exports.
    createList =
        reinterpret_cast<d2xx_create_device_info_list_fn>(library.resolve("FT_CreateDeviceInfoList"));
    getList = reinterpret_cast<d2xx_get_device_info_list_fn>(library.resolve("FT_GetDeviceInfoList"));
    QVERIFY(createList);
    QVERIFY(getList);
    // Only the two entry points are exported.
    QVERIFY(!library.resolve("copyField"));
}

// Qt Test calls this before each test function and before each data row, so every row starts on a
// bus without devices.
void TestFtd2xx::init()
{
    bench = std::make_unique<DeviceBench>();
}

void TestFtd2xx::cleanup()
{
    // Destroyed here and not left to the assignment in init(), which would build the new bench
    // while the old one still exists.
    bench.reset();
}

// Any failure gives an empty vector, the same as a bus without FTDI devices. Callers therefore
// compare the size with a number above zero before they index into the result.
std::vector<d2xx_device_record> TestFtd2xx::enumerate()
{
    uint32_t count = 0;
    if (createList(&count) != D2XX_OK)
        return {};
    // One element more than needed, so that data() is a real address even when the count is 0;
    // getList is expected to refuse a null buffer.
    std::vector<d2xx_device_record> records(count + 1);
    // In and out: going in it is the room in records, coming out the number of records written.
    // The spare element is not offered as room.
    uint32_t filled = count;
    if (getList(records.data(), &filled) != D2XX_OK || filled != count)
        return {};
    records.resize(filled);
    return records;
}

void TestFtd2xx::addManyDevices(int count)
{
    QString text;
    // Device i sits on port i and is called SN01, SN02 and so on. Since records come in port
    // order, record 0 is SN01 and record 39 is SN40; the padding keeps the names at two digits up
    // to 99.
    for (int i = 1; i <= count; ++i)
        text += ftdiDevice(QString::number(i), QStringLiteral("SN%1").arg(i, 2, 10, QLatin1Char('0')),
                           QStringLiteral("TALVENOR_GAS"));
    QVERIFY(bench->testbed().addFromString(text));
}

// The three expected lists run in parallel, one entry per record and not per device. records()
// takes the count from `serials` and indexes the other two with it, so all three must have the
// same length.
void TestFtd2xx::records_data()
{
    QTest::addColumn<QString>("sysfs");
    QTest::addColumn<QByteArrayList>("serials");
    QTest::addColumn<QByteArrayList>("descriptions");
    // Vendor id in the upper 16 bits, product id in the lower: 0403 and 6001 give 0x04036001.
    QTest::addColumn<QList<uint>>("ids");

    const QString long100 = QString(100, QLatin1Char('x'));
    const QStringList ftdi = {QStringLiteral("A: idVendor=0403"), QStringLiteral("A: idProduct=6001")};

    QTest::newRow("adapter") << ftdiDevice(QStringLiteral("1"), QStringLiteral("FT1234AB"),
                                           QStringLiteral("TALVENOR_GAS"))
                             << QByteArrayList{"FT1234AB"} << QByteArrayList{"TALVENOR_GAS"}
                             << QList<uint>{0x04036001};
    // Together with the next row this rules out trimming all white space: the line end goes, a
    // blank that belongs to the name stays.
    QTest::newRow("trailing blank kept")
        << ftdiDevice(QStringLiteral("1"), QStringLiteral("FT1"), QStringLiteral("TALVENOR_GAS "))
        << QByteArrayList{"FT1"} << QByteArrayList{"TALVENOR_GAS "} << QList<uint>{0x04036001};
    QTest::newRow("line ends as the kernel writes them")
        << usbDevice(QStringLiteral("1"), ftdi + QStringList{hexAttribute("serial", "FT1234AB\n"),
                                                             hexAttribute("product", "TALVENOR_GAS\n")})
        << QByteArrayList{"FT1234AB"} << QByteArrayList{"TALVENOR_GAS"} << QList<uint>{0x04036001};
    // A missing string leaves its field empty; it does not drop the device.
    QTest::newRow("no serial") << usbDevice(QStringLiteral("1"),
                                            ftdi + QStringList{"A: product=TALVENOR_GAS"})
                               << QByteArrayList{""} << QByteArrayList{"TALVENOR_GAS"}
                               << QList<uint>{0x04036001};
    QTest::newRow("no product") << usbDevice(QStringLiteral("1"), ftdi + QStringList{"A: serial=FT1"})
                                << QByteArrayList{"FT1"} << QByteArrayList{""} << QList<uint>{0x04036001};
    // The vendor id alone decides whether a device is listed. Without a product id the lower half
    // of the id is 0.
    QTest::newRow("no product id") << usbDevice(QStringLiteral("1"), {"A: idVendor=0403", "A: serial=FT1"})
                                   << QByteArrayList{"FT1"} << QByteArrayList{""} << QList<uint>{0x04030000};
    QTest::newRow("no vendor id is not FTDI")
        << usbDevice(QStringLiteral("1"), {"A: idProduct=6001", "A: serial=FT1", "A: product=TALVENOR_GAS"})
        << QByteArrayList{} << QByteArrayList{} << QList<uint>{};
    QTest::newRow("garbage vendor id")
        << usbDevice(QStringLiteral("1"), {"A: idVendor=04x3", "A: serial=FT1"}) << QByteArrayList{}
        << QByteArrayList{} << QList<uint>{};
    // The product string is the one the tool's adapters carry, so only the vendor id can keep this
    // device out.
    QTest::newRow("other vendor") << usbDevice(QStringLiteral("1"),
                                               {"A: idVendor=067b", "A: idProduct=2303", "A: serial=PL1",
                                                "A: product=TALVENOR_GAS"})
                                  << QByteArrayList{} << QByteArrayList{} << QList<uint>{};
    // 15 and 63 characters remain because the last byte of each field is kept for the terminating
    // zero.
    QTest::newRow("100 characters cut to the fields")
        << ftdiDevice(QStringLiteral("1"), long100, long100) << QByteArrayList{QByteArray(15, 'x')}
        << QByteArrayList{QByteArray(63, 'x')} << QList<uint>{0x04036001};
    QTest::newRow("strings that just fit")
        << ftdiDevice(QStringLiteral("1"), QString(15, QLatin1Char('s')), QString(63, QLatin1Char('p')))
        << QByteArrayList{QByteArray(15, 's')} << QByteArrayList{QByteArray(63, 'p')}
        << QList<uint>{0x04036001};
    // The other side of the limit from the row above: 16 and 64 characters each lose exactly one.
    QTest::newRow("one byte too long")
        << ftdiDevice(QStringLiteral("1"), QString(16, QLatin1Char('s')), QString(64, QLatin1Char('p')))
        << QByteArrayList{QByteArray(15, 's')} << QByteArrayList{QByteArray(63, 'p')}
        << QList<uint>{0x04036001};
    // The bytes must arrive unchanged. A detour through a QString would replace the invalid
    // sequences, such as c3 followed by 28, with replacement characters.
    QTest::newRow("bytes that are not UTF-8")
        << usbDevice(QStringLiteral("1"), ftdi + QStringList{hexAttribute("serial", "FT\xff\xfe"),
                                                             hexAttribute("product", "TAL\xc3\x28VENOR\x80")})
        << QByteArrayList{"FT\xff\xfe"} << QByteArrayList{"TAL\xc3\x28VENOR\x80"} << QList<uint>{0x04036001};
    // The lengths are given because a QByteArray made from the literal alone would end at the zero
    // byte. The expected text ends there too: "FT" of five bytes, and nothing of the product that
    // starts with zero.
    QTest::newRow("zero byte inside")
        << usbDevice(QStringLiteral("1"), ftdi + QStringList{hexAttribute("serial", QByteArray("FT\0XX", 5)),
                                                             hexAttribute("product", QByteArray("\0GAS", 4))})
        << QByteArrayList{"FT"} << QByteArrayList{""} << QList<uint>{0x04036001};
    // One device with two channels gives two records. The serial gets the channel letter directly,
    // the description a blank and the letter. The blank in "= 2" is the padding the kernel writes.
    QTest::newRow("dual channel chip")
        << usbDevice(QStringLiteral("1"), {"A: idVendor=0403", "A: idProduct=6010", "A: bNumInterfaces= 2",
                                           "A: serial=FTDUAL", "A: product=Dual RS232-HS"})
        << QByteArrayList{"FTDUALA", "FTDUALB"} << QByteArrayList{"Dual RS232-HS A", "Dual RS232-HS B"}
        << QList<uint>{0x04036010, 0x04036010};
    // The text is cut further so that the channel suffix still fits: 14 + 1 = 15 characters for
    // the serial, 61 + 2 = 63 for the description. Cutting after adding the suffix would make all
    // four channels look alike.
    QTest::newRow("quad channel chip, long strings")
        << usbDevice(QStringLiteral("1"), {"A: idVendor=0403", "A: idProduct=6011", "A: bNumInterfaces= 4",
                                           "A: serial=" + long100, "A: product=" + long100})
        << QByteArrayList{QByteArray(14, 'x') + 'A', QByteArray(14, 'x') + 'B', QByteArray(14, 'x') + 'C',
                          QByteArray(14, 'x') + 'D'}
        << QByteArrayList{QByteArray(61, 'x') + " A", QByteArray(61, 'x') + " B", QByteArray(61, 'x') + " C",
                          QByteArray(61, 'x') + " D"}
        << QList<uint>{0x04036011, 0x04036011, 0x04036011, 0x04036011};
    // A count no chip can have must not multiply the records: one comes out, without a channel
    // letter.
    QTest::newRow("absurd interface count")
        << usbDevice(QStringLiteral("1"), ftdi + QStringList{"A: bNumInterfaces=9999", "A: serial=FT1"})
        << QByteArrayList{"FT1"} << QByteArrayList{""} << QList<uint>{0x04036001};
    // Added as 10, 3, 2 and expected as 2, 10: ports are ordered as numbers, where a text
    // comparison would put "10" first. The hub of another vendor between them leaves no gap.
    QTest::newRow("mixed bus in port order")
        << ftdiDevice(QStringLiteral("10"), QStringLiteral("TEN"), QStringLiteral("TALVENOR_GAS")) +
               usbDevice(QStringLiteral("3"), {"A: idVendor=8087", "A: serial=HUB", "A: product=Hub"}) +
               ftdiDevice(QStringLiteral("2"), QStringLiteral("TWO"), QStringLiteral("OTHER"))
        << QByteArrayList{"TWO", "TEN"} << QByteArrayList{"OTHER", "TALVENOR_GAS"}
        << QList<uint>{0x04036001, 0x04036001};
    QTest::newRow("no devices") << QString() << QByteArrayList{} << QByteArrayList{} << QList<uint>{};
}

void TestFtd2xx::records()
{
    QFETCH(QString, sysfs);
    QFETCH(QByteArrayList, serials);
    QFETCH(QByteArrayList, descriptions);
    QFETCH(QList<uint>, ids);

    if (!sysfs.isEmpty())
        QVERIFY(bench->testbed().addFromString(sysfs));

    // A start value no row expects, so the call has to write the count even when it is 0.
    uint32_t count = 12345;
    QCOMPARE(createList(&count), d2xx_status(D2XX_OK));
    QCOMPARE(count, uint32_t(serials.size()));

    // One record more than announced, to see that nothing is written past the count.
    std::vector<d2xx_device_record> records(count + 1);
    std::memset(records.data(), canary, records.size() * sizeof(d2xx_device_record));
    QCOMPARE(getList(records.data(), &count), d2xx_status(D2XX_OK));
    QCOMPARE(count, uint32_t(serials.size()));

    // The terminator is looked for first, because field() would also accept a text that fills its
    // field to the last byte.
    for (int i = 0; i < serials.size(); ++i) {
        const d2xx_device_record &record = records[size_t(i)];
        QVERIFY(std::memchr(record.serialNumber, 0, D2XX_SERIAL_SIZE));
        QVERIFY(std::memchr(record.description, 0, D2XX_DESCRIPTION_SIZE));
        QCOMPARE(field(record.serialNumber, D2XX_SERIAL_SIZE), serials.at(i));
        QCOMPARE(field(record.description, D2XX_DESCRIPTION_SIZE), descriptions.at(i));
        QCOMPARE(record.id, ids.at(i));
        // The buffer held the canary before, so a null here was written by getList and is not left
        // over.
        QVERIFY(record.handle == nullptr);
    }
    // The spare record behind the filled ones, compared byte by byte so that padding counts as
    // well.
    const auto *tail = reinterpret_cast<const unsigned char *>(&records[count]);
    for (size_t i = 0; i < sizeof(d2xx_device_record); ++i)
        QCOMPARE(tail[i], canary);
}

void TestFtd2xx::typeAndLocation()
{
    // Three devices make four records: 0 is port 1.4, 1 and 2 are the channels of port 1.5, and 3
    // is port 7, which has neither busnum nor devpath.
    QVERIFY(bench->testbed().addFromString(
        usbDevice(QStringLiteral("1.4"), {"A: idVendor=0403", "A: idProduct=6001", "A: busnum=2",
                                          "A: devpath=1.4", "A: speed=12", "A: serial=A"}) +
        usbDevice(QStringLiteral("1.5"),
                  {"A: idVendor=0403", "A: idProduct=6010", "A: busnum=2", "A: devpath=1.5", "A: speed=480",
                   "A: bNumInterfaces= 2", "A: serial=B"}) +
        usbDevice(QStringLiteral("7"), {"A: idVendor=0403", "A: idProduct=6001", "A: serial=C"})));
    const auto records = enumerate();
    QCOMPARE(records.size(), size_t(4));

    // Type numbers as the vendor library gives them: FT232R, then the two channels of an FT2232H.
    QCOMPARE(records[0].type, 5u);
    QCOMPARE(records[1].type, 6u);
    QCOMPARE(records[2].type, 6u);
    // Speed 12 sets no flag at all, while speed 480 must set the bit with value 2; the mask on the
    // next line leaves the other bits open.
    QCOMPARE(records[0].flags, 0u);
    QCOMPARE(records[1].flags & 2u, 2u); // high speed

    // Every record with a place in the bus has its own location; a device without one reports 0.
    QVERIFY(records[0].locationId != 0);
    QVERIFY(records[1].locationId != 0);
    QVERIFY(records[0].locationId != records[1].locationId);
    QVERIFY(records[1].locationId != records[2].locationId);
    QCOMPARE(records[3].locationId, 0u);
}

void TestFtd2xx::testbedAdapter()
{
    // The bench's fake adapter is what the discovery tests stand on: the layer must see it as the tool would.
    Testbed::Adapter gas;
    // Only the tty name is set, so the serial and product expected below are the defaults of
    // Testbed::Adapter.
    gas.ttyName = QStringLiteral("ttyFTD1");
    Testbed::Adapter other;
    other.ttyName = QStringLiteral("ttyFTD2");
    other.serial = QStringLiteral("FT9999ZZ");
    other.product = QStringLiteral("OTHER_THING");
    Testbed::Adapter prolific;
    // Keeps the default serial and product; the vendor id is what has to keep it out of the list.
    prolific.ttyName = QStringLiteral("ttyFTD3");
    prolific.manufacturer = QStringLiteral("Prolific");
    prolific.vendorId = QStringLiteral("067b");
    QVERIFY(bench->plugSilent(gas));
    QVERIFY(bench->plugSilent(other));
    QVERIFY(bench->plugSilent(prolific));

    auto records = enumerate();
    QCOMPARE(records.size(), size_t(2));
    QCOMPARE(field(records[0].serialNumber, D2XX_SERIAL_SIZE), QByteArray("FT1234AB"));
    QCOMPARE(field(records[0].description, D2XX_DESCRIPTION_SIZE), QByteArray("TALVENOR_GAS"));
    QCOMPARE(field(records[1].serialNumber, D2XX_SERIAL_SIZE), QByteArray("FT9999ZZ"));
    QCOMPARE(field(records[1].description, D2XX_DESCRIPTION_SIZE), QByteArray("OTHER_THING"));

    QVERIFY(bench->unplug(gas.ttyName));
    records = enumerate();
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(field(records[0].serialNumber, D2XX_SERIAL_SIZE), QByteArray("FT9999ZZ"));
}

void TestFtd2xx::fillsAtMostTheRoomGiven_data()
{
    QTest::addColumn<uint>("room");
    QTest::addColumn<uint>("filled");
    // No room is not an error: the call is expected to succeed and report 0 records.
    QTest::newRow("no room") << 0u << 0u;
    QTest::newRow("room for 10 of 40") << 10u << 10u;
    QTest::newRow("room for 39 of 40") << 39u << 39u;
    QTest::newRow("exact") << 40u << 40u;
    QTest::newRow("more room than devices") << 100u << 40u;
}

void TestFtd2xx::fillsAtMostTheRoomGiven()
{
    QFETCH(uint, room);
    QFETCH(uint, filled);
    addManyDevices(40);

    uint32_t count = 0;
    QCOMPARE(createList(&count), d2xx_status(D2XX_OK));
    QCOMPARE(count, 40u);

    // The buffer is exactly `room` records long (at least one, so that it is a real buffer): the sanitizer
    // build catches any write beyond it, the canary the plain build.
    std::vector<d2xx_device_record> records(qMax(room, 1u) + 1);
    // The canary also covers the record behind the room: with room for 10 the vector holds 11,
    // with no room it holds 2.
    std::memset(records.data(), canary, records.size() * sizeof(d2xx_device_record));
    count = room;
    QCOMPARE(getList(records.data(), &count), d2xx_status(D2XX_OK));
    QCOMPARE(count, filled);
    for (uint i = 0; i < filled; ++i) {
        QCOMPARE(field(records[i].serialNumber, D2XX_SERIAL_SIZE),
                 QStringLiteral("SN%1").arg(i + 1, 2, 10, QLatin1Char('0')).toLatin1());
    }
    // Everything from the first unfilled record to the end: 1 record for a room of 10, but 61 for
    // a room of 100, since only 40 of the 101 are filled.
    const auto *rest = reinterpret_cast<const unsigned char *>(&records[filled]);
    const size_t restSize = (records.size() - filled) * sizeof(d2xx_device_record);
    for (size_t i = 0; i < restSize; ++i)
        QCOMPARE(rest[i], canary);
}

void TestFtd2xx::snapshotUntilNextCreate()
{
    QVERIFY(bench->testbed().addFromString(
        ftdiDevice(QStringLiteral("1"), QStringLiteral("FIRST"), QStringLiteral("A"))));
    uint32_t count = 0;
    QCOMPARE(createList(&count), d2xx_status(D2XX_OK));
    QCOMPARE(count, 1u);

    // A device plugged in between the two calls shows up only at the next snapshot.
    QVERIFY(bench->testbed().addFromString(
        ftdiDevice(QStringLiteral("2"), QStringLiteral("SECOND"), QStringLiteral("B"))));
    d2xx_device_record records[4] = {};
    // Room for more than one record, so that the second device would show if getList looked at the
    // bus again.
    count = 4;
    QCOMPARE(getList(records, &count), d2xx_status(D2XX_OK));
    QCOMPARE(count, 1u);
    QCOMPARE(field(records[0].serialNumber, D2XX_SERIAL_SIZE), QByteArray("FIRST"));

    QCOMPARE(createList(&count), d2xx_status(D2XX_OK));
    QCOMPARE(count, 2u);
    count = 4;
    QCOMPARE(getList(records, &count), d2xx_status(D2XX_OK));
    QCOMPARE(count, 2u);
    QCOMPARE(field(records[1].serialNumber, D2XX_SERIAL_SIZE), QByteArray("SECOND"));
}

void TestFtd2xx::nullPointers()
{
    QVERIFY(bench->testbed().addFromString(
        ftdiDevice(QStringLiteral("1"), QStringLiteral("FT1"), QStringLiteral("A"))));
    QVERIFY(createList(nullptr) != D2XX_OK);

    // A valid snapshot comes first, so that the refusals below can only be due to the null
    // pointers.
    uint32_t count = 0;
    QCOMPARE(createList(&count), d2xx_status(D2XX_OK));
    QVERIFY(getList(nullptr, &count) != D2XX_OK);
    d2xx_device_record record = {};
    QVERIFY(getList(&record, nullptr) != D2XX_OK);
    // The record was zeroed before the call, so an empty serial shows that nothing was written to
    // it without a count.
    QCOMPARE(field(record.serialNumber, D2XX_SERIAL_SIZE), QByteArray());
}

// The threads share the library's one snapshot, so a thread may read a list another has just
// taken. The bus does not change meanwhile, so every list must be the same 40 devices, whoever
// took it.
void TestFtd2xx::concurrentCallers()
{
    addManyDevices(40);
    // The threads only count failures and the main thread judges them: a QCOMPARE inside the
    // lambda would merely return from the lambda.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, &failures] {
            for (int i = 0; i < 50; ++i) {
                uint32_t count = 0;
                d2xx_device_record records[40];
                if (createList(&count) != D2XX_OK || count != 40)
                    ++failures;
                // Set again because createList may have left another number there; it must state
                // the size of the array.
                count = 40;
                // The order matters: the array starts uninitialised, and its strings are read only
                // once the call has succeeded with all 40 records.
                if (getList(records, &count) != D2XX_OK || count != 40 ||
                    std::strcmp(records[0].serialNumber, "SN01") != 0 ||
                    std::strcmp(records[39].serialNumber, "SN40") != 0)
                    ++failures;
            }
        });
    }
    // All threads must be done before the total is read, and before `failures` and the bench they
    // work against go away.
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);
}

// Without a GUI, so no display is needed, but with the QCoreApplication that applicationDirPath()
// in initTestCase depends on.
QTEST_GUILESS_MAIN(TestFtd2xx)
#include "tst_ftd2xx.moc"
