#pragma once

#include "link/portentry.h"

#include <QList>
#include <QString>

class serialinfo;

// Refills portList with every FTDI port of the system and returns those whose adapter is a Veltrana's, in the
// order of the system's listing.
QList<PortEntry> gasPorts(serialinfo &discovery, QList<PortEntry> &portList);

// "<port> - <description>", as a port choice shows a port.
QString portItemText(const PortEntry &entry);

// The port named in a chosen item text: every entry whose name the text contains, the later one winning (so
// "COM10 - ..." picks COM10 over COM1); empty when none.
QString chosenPortName(const QList<PortEntry> &portList, const QString &itemText);

// The USB serial number of the adapter behind a port ("ttyUSB0" or its system location); empty when the
// system lists no such port or the adapter has none.
QString adapterSerial(const QString &port);
