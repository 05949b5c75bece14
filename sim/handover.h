#ifndef HANDOVER_H
#define HANDOVER_H

#include "sim/ptyend.h"
#include "sim/simbootloader.h"
#include "sim/simdevice.h"

#include <functional>
#include <memory>

// One adapter's far end: the device's firmware or its bootloader, never both. The launcher lets watch()
// switch the way the device does when the user holds both keys for the firmware-update worker; tests
// switch by hand. After an end-of-file record the firmware comes back with the version found in the image.
class Handover
{
public:
    enum class Event
    {
        None,
        Pulled,           // the cable was pulled at either end: both are stopped
        BootloaderActive, // the tool's port has stayed raw at 38400 baud
        FirmwareActive,   // the tool's port left 38400 baud before an image was complete
        Flashed           // an image went through: the firmware runs again
    };

    Handover(int masterFd, const SimDevice::State &state); // does not own the fd; the firmware runs at once
    ~Handover();
    Handover(const Handover &) = delete;
    Handover &operator=(const Handover &) = delete;

    // Applied to every bootloader this hand-over starts.
    void setBootloaderSetup(std::function<void(SimBootloader &)> setup);

    void toBootloader();
    void toFirmware();
    void toFirmware(const SimDevice::State &state);
    // Pulls the cable at whichever end runs.
    void unplug();
    // One look at the tool's port; the launcher calls it every 50 ms.
    Event watch();

    SimDevice &device() { return *m_device; }
    SimBootloader *bootloader() { return m_bootloader.get(); }

private:
    enum class Mode
    {
        Firmware,
        Bootloader,
        Flashed, // the firmware again, until the tool's port leaves 38400 baud
        Pulled
    };

    Event afterRestart();

    int m_master;
    PtyEnd m_probe;
    std::unique_ptr<SimDevice> m_device;
    std::unique_ptr<SimBootloader> m_bootloader;
    std::function<void(SimBootloader &)> m_bootloaderSetup;
    Mode m_mode = Mode::Firmware;
    int m_rawAt38400 = 0; // watches in a row that found the tool's port raw at 38400 baud
};

#endif // HANDOVER_H
