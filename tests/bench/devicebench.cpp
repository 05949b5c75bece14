/*
 * The bench keeps one Handover per tty name, built on the pty master that the testbed returns, and
 * swaps firmware and bootloader through it. Plugging first creates the adapter and its Handover,
 * then puts a simulator on it. Followed adapters are also looked at by a background thread, so the
 * operations that change far ends or the maps hold m_switching. That mutex is not recursive: a
 * method holding it must not call another that takes it.
 */
#include "devicebench.h"

#include <QRegularExpression>

DeviceBench::DeviceBench(const QString &tty, const SimDevice::State &state)
{
    m_ready = plug(tty, state);
}

DeviceBench::~DeviceBench()
{
    // The watcher uses m_ends and is joined before the map is cleared; it notices the flag after
    // at most one sleep.
    m_watching = false;
    if (m_watcher.joinable())
        m_watcher.join();
    m_ends.clear();
}

void DeviceBench::follow(const QString &tty, std::function<void(SimBootloader &)> bootSetup)
{
    std::lock_guard<std::mutex> lock(m_switching);
    Handover *end = endOf(tty);
    if (!end)
        return;
    // The caller's setup runs last and can therefore override the announce settings made here.
    end->setBootloaderSetup([bootSetup](SimBootloader &boot) {
        boot.setAnnounceWhenOpened(true);
        boot.setAnnounceIntervalMs(500);
        if (bootSetup)
            bootSetup(boot);
    });
    // The resolved name is stored, since an empty one would not match the erase in plugSilent().
    m_followed.insert(tty.isEmpty() ? m_firstTty : tty);
    // The exchange lets just the first call start the thread; later calls only add names to the
    // set.
    if (!m_watching.exchange(true))
        m_watcher = std::thread([this] { watchFollowed(); });
}

void DeviceBench::watchFollowed()
{
    // The lock is released before the sleep, so the test's thread can switch far ends between two
    // looks.
    while (m_watching) {
        {
            std::lock_guard<std::mutex> lock(m_switching);
            for (const QString &tty : m_followed) {
                if (Handover *end = endOf(tty))
                    end->watch();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Testbed::Adapter DeviceBench::adapterNamed(const QString &tty)
{
    Testbed::Adapter adapter;
    adapter.ttyName = tty;
    static const QRegularExpression trailingNumber(QStringLiteral("(\\d+)$"));
    const QRegularExpressionMatch m = trailingNumber.match(tty);
    // "ttyUSB12" gives 12 and the serial "FT000012"; a name without trailing digits uses its hash,
    // reduced to fit six digits.
    const uint number = m.hasMatch() ? m.captured(1).toUInt() : qHash(tty) % 1000000;
    adapter.serial = QStringLiteral("FT%1").arg(number, 6, 10, QLatin1Char('0'));
    return adapter;
}

bool DeviceBench::plug(const QString &tty, const SimDevice::State &state)
{
    return plug(adapterNamed(tty), state);
}

bool DeviceBench::plug(const Testbed::Adapter &adapter, const SimDevice::State &state)
{
    if (!plugSilent(adapter))
        return false;
    // The lock taken in plugSilent() is free again here, which toFirmware() needs to take it
    // itself.
    toFirmware(adapter.ttyName, state);
    return true;
}

bool DeviceBench::plugBurst(const QStringList &ttys, const SimDevice::State &state)
{
    // On a failure the adapters added so far stay plugged, with nothing started on them.
    for (const QString &tty : ttys) {
        if (!plugSilent(adapterNamed(tty)))
            return false;
    }
    for (const QString &tty : ttys)
        toFirmware(tty, state);
    return true;
}

bool DeviceBench::plugSilent(const Testbed::Adapter &adapter)
{
    std::lock_guard<std::mutex> lock(m_switching);
    const int master = m_bed.addAdapter(adapter);
    if (master < 0)
        return false;
    // A replugged adapter's simulators start afresh, the old ones are already unplugged; it follows the tool
    // only when asked again.
    m_ends[adapter.ttyName] = std::make_unique<Handover>(master);
    m_followed.erase(adapter.ttyName);
    // Set once and kept even after that adapter is unplugged, so an empty name goes on meaning the
    // same tty.
    if (m_firstTty.isEmpty())
        m_firstTty = adapter.ttyName;
    return true;
}

SimBootloader *DeviceBench::plugBootloader(const QString &tty)
{
    return plugBootloader(adapterNamed(tty));
}

SimBootloader *DeviceBench::plugBootloader(const Testbed::Adapter &adapter)
{
    return plugSilent(adapter) ? toBootloader(adapter.ttyName) : nullptr;
}

bool DeviceBench::unplug(const QString &tty)
{
    std::lock_guard<std::mutex> lock(m_switching);
    Handover *end = endOf(tty);
    if (!end)
        return false;
    // The entry stays in m_ends until the name is plugged again or the bench goes.
    end->unplug();
    return m_bed.removeAdapter(tty.isEmpty() ? m_firstTty : tty);
}

SimBootloader *DeviceBench::toBootloader(const QString &tty)
{
    std::lock_guard<std::mutex> lock(m_switching);
    Handover *end = endOf(tty);
    return end ? &end->toBootloader(Handover::Start::Later, Handover::Stay::UntilFlashed) : nullptr;
}

SimBootloader *DeviceBench::toAnnouncingBootloader(const QString &tty)
{
    SimBootloader *boot = toBootloader(tty);
    if (boot) {
        // Set before start(), so the bootloader already has the option when it begins to run.
        boot->setAnnounceWhenOpened(true);
        boot->start();
    }
    return boot;
}

SimDevice *DeviceBench::toFirmware(const QString &tty, const SimDevice::State &state)
{
    std::lock_guard<std::mutex> lock(m_switching);
    Handover *end = endOf(tty);
    return end ? &end->toFirmware(state) : nullptr;
}

SimDevice *DeviceBench::device(const QString &tty) const
{
    Handover *end = endOf(tty);
    return end ? end->device() : nullptr;
}

SimBootloader *DeviceBench::boot(const QString &tty) const
{
    Handover *end = endOf(tty);
    return end ? end->bootloader() : nullptr;
}

int DeviceBench::master(const QString &tty) const
{
    const Handover *end = endOf(tty);
    return end ? end->master() : -1;
}

LineSpyLog DeviceBench::spyRecord(const QString &tty) const
{
    const Handover *end = endOf(tty);
    // The spy's log is looked up by the slave side of the pty, whose name is derived from the
    // master; an unknown tty passes an empty name.
    return LineSpyLog::forPty(end ? PtyEnd(end->master()).slaveName() : QString());
}

Handover *DeviceBench::endOf(const QString &tty) const
{
    // Takes no lock, so methods already holding m_switching can call it. Before the first plug an
    // empty name finds nothing and yields null.
    const auto it = m_ends.find(tty.isEmpty() ? m_firstTty : tty);
    return it == m_ends.end() ? nullptr : it->second.get();
}
