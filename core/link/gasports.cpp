/*
 * Narrows the system's serial ports to those offered for selection, turns an entry into item text
 * and an item text back into a port name, and looks up an adapter's serial number.
 */
#include "link/gasports.h"

#include "link/serialinfo.h"

#include <QSerialPortInfo>

QList<PortEntry> gasPorts(serialinfo &discovery, QList<PortEntry> &portList)
{
    portList.clear();
    // Appends to portList, hence the clear() before it. It also refreshes the device list that
    // isGasDevice() searches, so it has to run before the filter loop.
    discovery.getComPorts(portList);
    QList<PortEntry> offered;
    for (const PortEntry &entry : qAsConst(portList)) {
        if (discovery.isGasDevice(entry.serialNumber))
            offered.append(entry);
    }
    return offered;
}

QString portItemText(const PortEntry &entry)
{
    return entry.portName + QStringLiteral(" - ") + entry.description;
}

QString chosenPortName(const QList<PortEntry> &portList, const QString &itemText)
{
    QString portName;
    for (const PortEntry &entry : portList) {
        if (itemText.contains(entry.portName, Qt::CaseSensitive))
            portName = entry.portName;
    }
    return portName;
}

// Asks Qt directly, without the D2XX library, so it also answers for ports that gasPorts() leaves
// out.
QString adapterSerial(const QString &port)
{
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (info.portName() == port || info.systemLocation() == port)
            return info.serialNumber();
    }
    return QString();
}
