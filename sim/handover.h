#pragma once

#include "sim/ptyend.h"
#include "sim/simbootloader.h"
#include "sim/simdevice.h"

#include <functional>
#include <memory>
#include <vector>

// One adapter's far end: the device's firmware or its bootloader, never both, or nothing before the first
// switch. The launcher lets watch() switch the way the device does when the user holds both keys for the
// firmware-update worker; tests switch by hand or let a bench call watch() as the launcher does. After an
// end-of-file record the firmware comes back with the version found in the image (and, if set, with factory
// settings).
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
    enum class Start
    {
        Now,
        Later // the caller sets options first, then starts it
    };
    // How long a bootloader switched to by hand holds the line when watch() runs.
    enum class Stay
    {
        WhileToolAsks, // as the keys do: until the tool's port leaves 38400 baud
        UntilFlashed   // a device found waiting in its bootloader: until an image went through
    };

    explicit Handover(int masterFd); // does not own the fd; nothing answers until the first switch
    ~Handover();
    Handover(const Handover &) = delete;
    Handover &operator=(const Handover &) = delete;

    // Applied to every firmware simulator and every bootloader this hand-over creates, before it starts.
    void setDeviceSetup(std::function<void(SimDevice &)> setup);
    void setBootloaderSetup(std::function<void(SimBootloader &)> setup);
    // A flash loses the settings: the firmware restarts with a default state of its variant, meter reading 0.
    void setResetsSettingsOnFlash(bool on);

    // The firmware stops; a new bootloader takes its place.
    SimBootloader &toBootloader(Start start = Start::Now, Stay stay = Stay::WhileToolAsks);
    // The firmware runs again with the state and record it had (a fresh one with a default state if none
    // ran).
    SimDevice &toFirmware();
    // Another firmware comes up with `state`: a fresh simulator, its record empty.
    SimDevice &toFirmware(const SimDevice::State &state);
    // Pulls the cable at whichever end runs.
    void unplug();
    // One look at the tool's port; the launcher calls it every 50 ms.
    Event watch();

    int master() const { return m_master; }
    // The firmware simulator unless the bootloader has taken its place; it stays after the cable is pulled.
    // A bootloader that restarted into the firmware stays too (stopped), so its record can still be read.
    SimDevice *device() { return m_bootloader ? nullptr : m_device.get(); }
    SimBootloader *bootloader() { return m_bootloader.get(); }

private:
    enum class Mode
    {
        Nothing,
        Firmware,
        Bootloader,
        Flashed, // the firmware again, until the tool's port leaves 38400 baud
        Pulled
    };

    void stopBoth();
    void newFirmware(const SimDevice::State &state); // created and set up, not started
    Event afterRestart();

    const int m_master;
    PtyEnd m_probe;
    std::unique_ptr<SimDevice> m_device;
    std::unique_ptr<SimBootloader> m_bootloader;
    std::vector<std::unique_ptr<SimBootloader>> m_restarted;
    std::function<void(SimDevice &)> m_deviceSetup;
    std::function<void(SimBootloader &)> m_bootloaderSetup;
    Mode m_mode = Mode::Nothing;
    Stay m_stay = Stay::WhileToolAsks;
    bool m_resetsSettings = false;
    int m_rawAt38400 = 0; // watches in a row that found the tool's port raw at 38400 baud
};
