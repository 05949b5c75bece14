#pragma once

#include <QList>
#include <QString>

// One FTDI serial port of the system, as the port listing names it.
struct PortEntry
{
    QString portName;
    QString description;
    QString serialNumber;
};

using PortList = QList<PortEntry>;
