#ifndef FTDIDEVICE_H
#define FTDIDEVICE_H

#include <QString>

// One FTDI device as the D2XX library reports it.
struct FtdiDevice
{
    QString description;
    QString serialNumber;
};

#endif // FTDIDEVICE_H
