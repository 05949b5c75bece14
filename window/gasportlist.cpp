/*
 * Fills a combo box with the ports gasPorts() offers, first giving the discovery a message box for
 * a missing library unless a handler is set.
 */
#include "gasportlist.h"

#include "link/gasports.h"
#include "link/serialinfo.h"
#include "missinglibrarybox.h"

#include <QComboBox>

void listGasPorts(serialinfo &discovery, QList<PortEntry> &portList, QComboBox &combo)
{
    if (!discovery.hasLibraryMissingHandler())
        discovery.setLibraryMissingHandler(showMissingLibraryBox);
    combo.clear();
    const QList<PortEntry> offered = gasPorts(discovery, portList);
    for (const PortEntry &entry : offered)
        combo.addItem(portItemText(entry));
}
