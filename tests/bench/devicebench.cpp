#include "devicebench.h"

#include <QRegularExpression>

DeviceBench::DeviceBench(const QString &tty, const SimDevice::State &state)
{
    m_ready = plug(tty, state);
}

DeviceBench::~DeviceBench()
{
    for (auto &entry : m_ends) {
        if (entry.second.device)
            entry.second.device->stop();
        if (entry.second.boot)
            entry.second.boot->stop();
    }
    m_ends.clear();
}

Testbed::Adapter DeviceBench::adapterNamed(const QString &tty)
{
    Testbed::Adapter adapter;
    adapter.ttyName = tty;
    static const QRegularExpression trailingNumber(QStringLiteral("(\\d+)$"));
    const QRegularExpressionMatch m = trailingNumber.match(tty);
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
    toFirmware(adapter.ttyName, state);
    return true;
}

bool DeviceBench::plugSilent(const Testbed::Adapter &adapter)
{
    const int master = m_bed.addAdapter(adapter);
    if (master < 0)
        return false;
    End &end = m_ends[adapter.ttyName];
    // A replugged adapter's simulators start afresh; the old ones are already unplugged.
    end.device.reset();
    end.boot.reset();
    end.master = master;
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
    End *end = endOf(tty);
    if (!end)
        return false;
    if (end->device)
        end->device->unplug();
    if (end->boot)
        end->boot->unplug();
    return m_bed.removeAdapter(tty.isEmpty() ? m_firstTty : tty);
}

SimBootloader *DeviceBench::toBootloader(const QString &tty)
{
    End *end = endOf(tty);
    if (!end)
        return nullptr;
    end->device.reset();
    end->boot = std::make_unique<SimBootloader>(end->master);
    return end->boot.get();
}

SimBootloader *DeviceBench::toAnnouncingBootloader(const QString &tty)
{
    SimBootloader *boot = toBootloader(tty);
    if (boot) {
        boot->setAnnounceWhenOpened(true);
        boot->start();
    }
    return boot;
}

SimDevice *DeviceBench::toFirmware(const QString &tty, const SimDevice::State &state)
{
    End *end = endOf(tty);
    if (!end)
        return nullptr;
    end->boot.reset();
    end->device = std::make_unique<SimDevice>(end->master, state);
    end->device->start();
    return end->device.get();
}

SimDevice *DeviceBench::device(const QString &tty) const
{
    const End *end = endOf(tty);
    return end ? end->device.get() : nullptr;
}

SimBootloader *DeviceBench::boot(const QString &tty) const
{
    const End *end = endOf(tty);
    return end ? end->boot.get() : nullptr;
}

int DeviceBench::master(const QString &tty) const
{
    const End *end = endOf(tty);
    return end ? end->master : -1;
}

const DeviceBench::End *DeviceBench::endOf(const QString &tty) const
{
    const auto it = m_ends.find(tty.isEmpty() ? m_firstTty : tty);
    return it == m_ends.end() ? nullptr : &it->second;
}

DeviceBench::End *DeviceBench::endOf(const QString &tty)
{
    const auto it = m_ends.find(tty.isEmpty() ? m_firstTty : tty);
    return it == m_ends.end() ? nullptr : &it->second;
}
