/*
 * Gathers bytes in m_held and lets them out by size in take() or by age in release(), with
 * m_heldSince as the shared start of the timer.
 */
#include "sim/adapterlatency.h"

QByteArray AdapterLatency::take(const QByteArray &bytes, Clock::time_point now)
{
    if (bytes.isEmpty())
        return QByteArray();
    // Later bytes do not extend the wait of those already held.
    if (m_held.isEmpty())
        m_heldSince = now;
    m_held += bytes;
    // With 130 bytes held, 124 go out and 6 stay.
    const int whole = m_held.size() / packetBytes * packetBytes;
    if (whole == 0)
        return QByteArray();
    const QByteArray out = m_held.left(whole);
    m_held.remove(0, whole);
    m_heldSince = now; // a packet went out: the timer starts again for the rest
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
    if (m_held.isEmpty())
        return std::nullopt;
    return m_heldSince + (lowLatency ? lowLatencyTimer : timer);
}

QByteArray AdapterLatency::drain()
{
    QByteArray out;
    out.swap(m_held);
    return out;
}
