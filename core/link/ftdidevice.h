#pragma once

#include <QString>

// One FTDI device as the D2XX library reports it.
struct FtdiDevice
{
    QString description;
    QString serialNumber;
};
