#ifndef SERIALINFO_H
#define SERIALINFO_H

#include "link/ftdidevice.h"
#include "link/portentry.h"

#include <QLibrary>
#include <QList>
#include <QObject>

// Finds the serial ports that belong to a Veltrana: FTDI ports whose adapter the D2XX library describes as
// "TALVENOR_GAS".
class serialinfo : public QObject
{
    Q_OBJECT

public:
    explicit serialinfo(QObject *parent = nullptr);

    void getComPorts(QList<PortEntry> &ports);
    bool isGasDevice(const QString &serialNumber);

private:
    bool readFtdiDevices();

    QList<FtdiDevice> ftdiDevices;
    QLibrary ftdiLibrary;
};

#endif // SERIALINFO_H
