#include "sim/handover.h"

namespace {

constexpr int bootBaud = 38400;
// A port being opened passes through raw mode at the pty's default 38400 before it gets its own speed: only
// a setting that holds for a few watches means the firmware-update worker.
constexpr int watchesToBoot = 3;

} // namespace

Handover::Handover(int masterFd, const SimDevice::State &state)
    : m_master(masterFd), m_probe(masterFd), m_device(std::make_unique<SimDevice>(masterFd, state))
{
    m_device->start();
}

Handover::~Handover()
{
    m_bootloader.reset();
    m_device->stop();
}

void Handover::setBootloaderSetup(std::function<void(SimBootloader &)> setup)
{
    m_bootloaderSetup = std::move(setup);
}

void Handover::toBootloader()
{
    m_device->stop();
    m_bootloader = std::make_unique<SimBootloader>(m_master);
    if (m_bootloaderSetup)
        m_bootloaderSetup(*m_bootloader);
    m_bootloader->start();
    m_mode = Mode::Bootloader;
}

void Handover::toFirmware()
{
    m_bootloader.reset();
    m_device->start();
    m_mode = Mode::Firmware;
}

void Handover::toFirmware(const SimDevice::State &state)
{
    m_bootloader.reset();
    m_device->setState(state);
    m_device->start();
    m_mode = Mode::Firmware;
}

void Handover::unplug()
{
    if (m_bootloader)
        m_bootloader->unplug();
    else
        m_device->unplug();
}

Handover::Event Handover::watch()
{
    if (m_mode == Mode::Pulled)
        return Event::None;
    if (m_device->isUnplugged() || (m_bootloader && m_bootloader->isUnplugged())) {
        m_bootloader.reset();
        m_device->stop();
        m_mode = Mode::Pulled;
        return Event::Pulled;
    }
    const bool raw38400 = m_probe.toolAttached() && m_probe.toolBaud() == bootBaud;
    m_rawAt38400 = raw38400 ? m_rawAt38400 + 1 : 0;
    const bool wanted = m_rawAt38400 >= watchesToBoot;

    if (m_mode == Mode::Flashed && !wanted)
        m_mode = Mode::Firmware;
    if (m_mode == Mode::Bootloader && m_bootloader->restarts() > 0)
        return afterRestart();
    if (m_mode == Mode::Firmware && wanted) {
        toBootloader();
        return Event::BootloaderActive;
    }
    if (m_mode == Mode::Bootloader && !wanted) {
        toFirmware();
        return Event::FirmwareActive;
    }
    return Event::None;
}

// The bootloader stays out until the tool's port leaves 38400 baud.
Handover::Event Handover::afterRestart()
{
    const QByteArray flashed = BootImage::versionIn(m_bootloader->image());
    m_bootloader.reset();
    if (!flashed.isEmpty()) {
        SimDevice::State now = m_device->state();
        now.version = flashed + (now.variant == SimDevice::Variant::WS  ? "WS"
                                 : now.variant == SimDevice::Variant::W ? "W"
                                                                        : "");
        m_device->setState(now);
    }
    m_device->start();
    m_mode = Mode::Flashed;
    return Event::Flashed;
}
