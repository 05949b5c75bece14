/*
 * Fills the port list and offers the gas devices among its entries in the combo box.
 */
#include "link/gasportlist.h"

#include "link/serialinfo.h"

#include <QComboBox>

void listGasPorts(serialinfo &discovery, QList<PortEntry> &portList, QComboBox &combo)
{
    combo.clear();
    portList.clear();
    discovery.getComPorts(portList);
    // portList keeps the other entries too.
    for (const PortEntry &entry : qAsConst(portList)) {
        if (discovery.isGasDevice(entry.serialNumber))
            combo.addItem(entry.portName + QStringLiteral(" - ") + entry.description);
    }
}
