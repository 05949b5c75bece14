/*
 * Lists the FTDI serial ports Qt reports and decides by their D2XX description which adapters are
 * gas devices. getComPorts() empties the ftdiDevices list and has readFtdiDevices() refill it
 * through a library loaded at run time; isGasDevice() then only searches that list. Its answers
 * therefore reflect the last enumeration, and before the first one it returns false for every
 * serial number.
 */
#include "link/serialinfo.h"

#include "d2xxapi.h"
#include "logcategories.h"

#include <QCoreApplication>
#include <QSerialPortInfo>

#include <vector>

namespace {

const QString gasDeviceDescription = QStringLiteral("TALVENOR_GAS");

#ifdef Q_OS_WIN
const QString libraryName = QStringLiteral("/ftd2xx.dll");
#else
// QLibrary adds prefix and suffix: libftd2xx.so beside the executable.
const QString libraryName = QStringLiteral("/ftd2xx");
#endif

// The records are fixed-size fields; a field the library filled to the brim has no terminating zero.
QString fieldText(const char *field, int size)
{
    // qstrnlen() stops at the first zero or at size, so a full field is not read past its end.
    return QString::fromUtf8(field, static_cast<int>(qstrnlen(field, static_cast<uint>(size))));
}

} // namespace

serialinfo::serialinfo(QObject *parent) : QObject(parent) {}

QString serialinfo::missingLibraryText()
{
    return QStringLiteral("Die Datei ftd2xx.dll wurde nicht gefunden! Bitte prüfen Sie, dass "
                          "sich die Datei im selben Verzeichnis befindet!");
}

void serialinfo::setLibraryMissingHandler(std::function<void()> handler)
{
    libraryMissing = std::move(handler);
}

void serialinfo::getComPorts(QList<PortEntry> &ports)
{
    // Forgets adapters unplugged since the last call. The caller's ports list is not cleared:
    // entries are added to what it already holds.
    ftdiDevices.clear();
    const auto available = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : available) {
        if (info.manufacturer() != QLatin1String("FTDI"))
            continue;
        // The D2XX library is needed only once an FTDI port turns up; a filled list then serves
        // the remaining ports of this call.
        if (ftdiDevices.isEmpty())
            readFtdiDevices();
        ports.append(PortEntry{info.portName(), info.description(), info.serialNumber()});
    }
}

bool serialinfo::isGasDevice(const QString &serialNumber)
{
    for (const FtdiDevice &device : qAsConst(ftdiDevices)) {
        // The port's serial number only has to contain the D2XX one: a port reporting "AB12A"
        // matches a device "AB12". The description must match in full, including case.
        if (serialNumber.indexOf(device.serialNumber, 0, Qt::CaseSensitive) >= 0 &&
            device.description == gasDeviceDescription)
            return true;
    }
    return false;
}

bool serialinfo::readFtdiDevices()
{
    ftdiDevices.clear();
    // A loaded library is kept for later calls, while a failed load is tried again on the next
    // one. hasLookedForLibrary() goes by the file name set here.
    if (!ftdiLibrary.isLoaded()) {
        ftdiLibrary.setFileName(QCoreApplication::applicationDirPath() + libraryName);
        ftdiLibrary.load();
    }
    if (!ftdiLibrary.isLoaded()) {
        if (libraryMissing)
            libraryMissing();
        else
            qCWarning(lcDiscovery).noquote() << missingLibraryText();
        return false;
    }

    const auto createList =
        reinterpret_cast<d2xx_create_device_info_list_fn>(ftdiLibrary.resolve("FT_CreateDeviceInfoList"));
    const auto getList =
        reinterpret_cast<d2xx_get_device_info_list_fn>(ftdiLibrary.resolve("FT_GetDeviceInfoList"));
    if (!createList || !getList) {
        qCDebug(lcDiscovery) << "No FTDI Device";
        return false;
    }

    uint32_t count = 0;
    createList(&count);
    // Room for count records, never a null buffer; the count passed in tells the library how much room there
    // is, and a library that reports more than that is not believed.
    std::vector<d2xx_device_record> records(qMax<uint32_t>(count, 1));
    const uint32_t room = count;
    const d2xx_status status = getList(records.data(), &count);
    if (status != D2XX_OK || count == 0) {
        qCDebug(lcDiscovery) << "No FTDI Device";
        return false;
    }
    // With room for 2 records and 3 reported, only 2 are read, which keeps the loop inside the
    // vector.
    count = qMin(count, room);

    for (uint32_t i = 0; i < count; ++i) {
        const QString serial = fieldText(records[i].serialNumber, D2XX_SERIAL_SIZE);
        const QString description = fieldText(records[i].description, D2XX_DESCRIPTION_SIZE);
        qCDebug(lcDiscovery).noquote() << serial;
        qCDebug(lcDiscovery).noquote() << description;
        ftdiDevices.append(FtdiDevice{description, serial});
    }
    return true;
}
