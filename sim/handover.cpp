/*
 * Switches one pty master between a simulated firmware and a simulated bootloader. The
 * toFirmware() and toBootloader() methods switch at once, while watch() is called repeatedly,
 * counts how long the tool's port has been raw at 38400 baud and switches on that. Before one side
 * starts, the other is stopped or destroyed, since both use the same descriptor. The firmware
 * object outlives a bootloader phase, so its state carries over.
 */
#include "sim/handover.h"

namespace {

// A port being opened passes through raw mode at the pty's default 38400 before it gets its own speed: only
// a setting that holds for a few watches means the firmware-update worker.
constexpr int watchesToBoot = 3;

} // namespace

Handover::Handover(int masterFd) : m_master(masterFd), m_probe(masterFd) {}

Handover::~Handover()
{
    stopBoth();
}

void Handover::setDeviceSetup(std::function<void(SimDevice &)> setup)
{
    m_deviceSetup = std::move(setup);
}

void Handover::setBootloaderSetup(std::function<void(SimBootloader &)> setup)
{
    m_bootloaderSetup = std::move(setup);
}

void Handover::setResetsSettingsOnFlash(bool on)
{
    m_resetsSettings = on;
}

SimBootloader &Handover::toBootloader(Start start, Stay stay)
{
    stopBoth();
    m_stay = stay;
    m_bootloader = std::make_unique<SimBootloader>(m_master);
    if (m_bootloaderSetup)
        m_bootloaderSetup(*m_bootloader);
    if (start == Start::Now)
        m_bootloader->start();
    m_mode = Mode::Bootloader;
    return *m_bootloader;
}

SimDevice &Handover::toFirmware()
{
    m_bootloader.reset();
    if (!m_device)
        newFirmware(SimDevice::State());
    m_device->start();
    m_mode = Mode::Firmware;
    return *m_device;
}

SimDevice &Handover::toFirmware(const SimDevice::State &state)
{
    stopBoth();
    // The old simulator is destroyed here, so references and pointers to it from earlier calls end
    // with it.
    newFirmware(state);
    m_device->start();
    m_mode = Mode::Firmware;
    return *m_device;
}

void Handover::newFirmware(const SimDevice::State &state)
{
    m_device = std::make_unique<SimDevice>(m_master, state);
    if (m_deviceSetup)
        m_deviceSetup(*m_device);
}

void Handover::unplug()
{
    if (m_bootloader)
        m_bootloader->unplug();
    else if (m_device)
        m_device->unplug();
}

Handover::Event Handover::watch()
{
    if (m_mode == Mode::Nothing || m_mode == Mode::Pulled)
        return Event::None;
    if ((m_device && m_device->isUnplugged()) || (m_bootloader && m_bootloader->isUnplugged())) {
        stopBoth();
        m_mode = Mode::Pulled;
        return Event::Pulled;
    }
    const bool raw38400 = m_probe.toolAttached() && m_probe.toolBaud() == SimBootloader::bootBaud;
    // One watch with another setting starts the count again.
    m_rawAt38400 = raw38400 ? m_rawAt38400 + 1 : 0;
    const bool wanted = m_rawAt38400 >= watchesToBoot;

    // Leaving Flashed needs the port to change first; otherwise a tool still at 38400 would bring
    // the bootloader straight back.
    if (m_mode == Mode::Flashed && !wanted)
        m_mode = Mode::Firmware;
    // Checked before the port's setting, so an image completed just before the tool left 38400
    // still counts as flashed.
    if (m_mode == Mode::Bootloader && m_bootloader->restarts() > 0)
        return afterRestart();
    if (m_mode == Mode::Firmware && wanted) {
        toBootloader();
        return Event::BootloaderActive;
    }
    // A bootloader switched to by hand with WhileToolAsks also falls back here unless three raw
    // watches are already counted.
    if (m_mode == Mode::Bootloader && !wanted && m_stay == Stay::WhileToolAsks) {
        toFirmware();
        return Event::FirmwareActive;
    }
    return Event::None;
}

void Handover::stopBoth()
{
    m_bootloader.reset();
    if (m_device)
        m_device->stop();
}

// The bootloader stays out until the tool's port leaves 38400 baud.
Handover::Event Handover::afterRestart()
{
    const QByteArray flashed = BootImage::versionIn(m_bootloader->image());
    m_bootloader->stop();
    m_restarted.push_back(std::move(m_bootloader));
    m_stay = Stay::WhileToolAsks;
    if (!m_device)
        newFirmware(SimDevice::State());
    SimDevice::State now = m_device->state();
    if (m_resetsSettings) {
        SimDevice::State factory;
        factory.variant = now.variant;
        factory.version = now.version;
        now = factory;
    }
    // An image without a version string keeps the version the firmware had.
    if (!flashed.isEmpty())
        now.version = flashed + SimFirmware::versionSuffix(now.variant);
    m_device->setState(now);
    m_device->start();
    m_mode = Mode::Flashed;
    return Event::Flashed;
}
