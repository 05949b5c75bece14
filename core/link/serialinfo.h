#pragma once

#include "link/ftdidevice.h"
#include "link/portentry.h"

#include <QLibrary>
#include <QList>
#include <QObject>

#include <functional>

// Finds the serial ports that belong to a Veltrana: FTDI ports whose adapter the D2XX library describes as
// "TALVENOR_GAS".
class serialinfo : public QObject
{
    Q_OBJECT

public:
    explicit serialinfo(QObject *parent = nullptr);

    void getComPorts(QList<PortEntry> &ports);
    bool isGasDevice(const QString &serialNumber);

    // Called at every enumeration that finds no D2XX library beside the executable (the window shows its
    // box there, a command-line tool its error). Without one, a warning goes to the debug output.
    void setLibraryMissingHandler(std::function<void()> handler);
    bool hasLibraryMissingHandler() const { return bool(libraryMissing); }
    // The message about the missing library, as the user reads it.
    static QString missingLibraryText();

    // Test seams: whether an enumeration has looked for the D2XX library yet (only one with an FTDI port
    // does), and whether it is loaded now.
    bool hasLookedForLibrary() const { return !ftdiLibrary.fileName().isEmpty(); }
    bool isLibraryLoaded() const { return ftdiLibrary.isLoaded(); }

private:
    bool readFtdiDevices();

    QList<FtdiDevice> ftdiDevices;
    QLibrary ftdiLibrary;
    std::function<void()> libraryMissing;
};
