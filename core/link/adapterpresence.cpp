#include "link/adapterpresence.h"

#include "link/gasports.h"
#include "link/serialinfo.h"

#include <QFileInfo>
#include <QSerialPortInfo>

#include <mutex>

namespace adapterpresence {

QList<PortEntry> veltranaAdapters()
{
    static std::mutex discoveryMutex;
    std::lock_guard<std::mutex> lock(discoveryMutex);
    serialinfo discovery;
    discovery.setLibraryMissingHandler([] {});
    QList<PortEntry> portList;
    return gasPorts(discovery, portList);
}

QString portOfAdapter(const QString &serial)
{
    for (const PortEntry &entry : veltranaAdapters()) {
        if (entry.serialNumber == serial)
            return entry.portName;
    }
    return QString();
}

QString serialOfPort(const QString &port)
{
    for (const PortEntry &entry : veltranaAdapters()) {
        if (entry.portName == port)
            return entry.serialNumber;
    }
    return QString();
}

bool portListed(const QString &port)
{
#ifdef Q_OS_LINUX
    // The tty's sysfs entry goes with the adapter: far cheaper, once a second per device, than enumerating
    // every port (which grows with the number of adapters).
    return QFileInfo::exists(QStringLiteral("/sys/class/tty/") + port);
#else
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (info.portName() == port)
            return true;
    }
    return false;
#endif
}

} // namespace adapterpresence
