#include "sim/adapterlatency.h"

QByteArray AdapterLatency::take(const QByteArray &bytes, Clock::time_point now)
{
    if (bytes.isEmpty())
        return QByteArray();
    if (held.isEmpty())
        heldSince = now;
    held += bytes;
    const int whole = held.size() / packetBytes * packetBytes;
    if (whole == 0)
        return QByteArray();
    const QByteArray out = held.left(whole);
    held.remove(0, whole);
    heldSince = now; // a packet went out: the timer starts again for the rest
    return out;
}

QByteArray AdapterLatency::release(Clock::time_point now, bool lowLatency)
{
    const std::optional<Clock::time_point> at = due(lowLatency);
    if (!at || now < *at)
        return QByteArray();
    return drain();
}

std::optional<AdapterLatency::Clock::time_point> AdapterLatency::due(bool lowLatency) const
{
    if (held.isEmpty())
        return std::nullopt;
    return heldSince + (lowLatency ? lowLatencyTimer : timer);
}

QByteArray AdapterLatency::drain()
{
    QByteArray out;
    out.swap(held);
    return out;
}
