#pragma once

#include "sim/handover.h"
#include "sim/linespylog.h"
#include "sim/testbed.h"

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

// Fake FTDI adapters by tty name, each with the Veltrana's far end on its master: the firmware (SimDevice)
// or the bootloader (SimBootloader), switched by the test through the adapter's Handover.
// Adapters can be pulled and plugged in again under the same name. The process runs under umockdev-wrapper
// (veltrana_add_test does that); one bench per process at a time, since a new testbed hides the adapters of
// the one before.
class DeviceBench
{
public:
    DeviceBench() = default;
    // The usual start: one Veltrana adapter named `tty` with the firmware on it; see isReady().
    explicit DeviceBench(const QString &tty, const SimDevice::State &state = SimDevice::State());
    ~DeviceBench();
    DeviceBench(const DeviceBench &) = delete;
    DeviceBench &operator=(const DeviceBench &) = delete;

    // A Veltrana adapter (FTDI, "TALVENOR_GAS") named `tty`, with a serial number of its own derived from
    // the name, so that several adapters on one bench stay apart.
    static Testbed::Adapter adapterNamed(const QString &tty);

    // Plugs the adapter in with the firmware started on its far end. A name that was unplugged can be
    // plugged again: it gets a new pty and fresh simulators. False when the name is in use or umockdev
    // refuses.
    bool plug(const QString &tty, const SimDevice::State &state = SimDevice::State());
    bool plug(const Testbed::Adapter &adapter, const SimDevice::State &state = SimDevice::State());
    // Several adapters at once, as a hub of them powering up: all appear in udev before any far end starts,
    // each with the firmware and `state`. False when one of them could not be plugged.
    bool plugBurst(const QStringList &ttys, const SimDevice::State &state = SimDevice::State());
    // Plugs an adapter with nothing answering on it (other equipment, a dead device).
    bool plugSilent(const Testbed::Adapter &adapter);
    // Plugs an adapter whose device sits in its bootloader, not yet started (see toBootloader()).
    SimBootloader *plugBootloader(const QString &tty);
    SimBootloader *plugBootloader(const Testbed::Adapter &adapter);
    // The cable is pulled: the far end closes its master, then the adapter leaves udev.
    bool unplug(const QString &tty = QString());

    // From now on the far end follows the tool as the launcher's does, looked at every 50 ms: the firmware
    // hands the line to a bootloader that announces itself while the tool's port stays raw at 38400 baud, and
    // a flashed image brings the firmware back with the image's version. A bootloader plugged or switched to
    // by hand waits for its image. `bootSetup` runs on every bootloader it makes. Set the hand-over up
    // (handover()) before; the firmware object stays the same, so device() pointers stay valid.
    void follow(const QString &tty = QString(), std::function<void(SimBootloader &)> bootSetup = {});

    // The far end becomes the bootloader, not yet started, so that its options can be set first; or
    // announcing itself each time the tool opens the port, started.
    SimBootloader *toBootloader(const QString &tty = QString());
    SimBootloader *toAnnouncingBootloader(const QString &tty = QString());
    // The far end becomes the firmware again (as after a restart), started.
    SimDevice *toFirmware(const QString &tty, const SimDevice::State &state = SimDevice::State());

    // An empty name means the first adapter plugged: most benches have only one. Null when that end is not
    // the firmware (or the bootloader) right now, or the name is unknown.
    SimDevice *device(const QString &tty = QString()) const;
    SimBootloader *boot(const QString &tty = QString()) const;
    int master(const QString &tty = QString()) const;
    // The line-setting spy's record of what the tool does to this adapter's tty from now on (inactive when
    // the spy is not in use); the caller calls update() before reading it.
    LineSpyLog spyRecord(const QString &tty = QString()) const;
    // The adapter's far end itself, for tests of the hand-over.
    Handover *handover(const QString &tty = QString()) const { return endOf(tty); }

    QString tty() const { return m_firstTty; }
    bool isReady() const { return m_ready; }
    Testbed &testbed() { return m_bed; }

private:
    Handover *endOf(const QString &tty) const;
    void watchFollowed();

    Testbed m_bed;
    std::map<QString, std::unique_ptr<Handover>>
        m_ends; // cleared before the testbed goes, which owns the masters
    QString m_firstTty;
    bool m_ready = false;
    // The watcher thread and the test's thread both switch far ends: one at a time.
    std::mutex m_switching;
    std::set<QString> m_followed;
    std::atomic<bool> m_watching{false};
    std::thread m_watcher;
};
