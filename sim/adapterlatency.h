#pragma once

#include <QByteArray>

#include <chrono>
#include <optional>

// How an FTDI chip hands received bytes to the host: in a USB packet once 62 have gathered, or when its
// latency timer runs out (16 ms; 1 ms while the tty is in low-latency mode) with fewer. Pure timing rule,
// no I/O: the pty end feeds it the device's bytes and writes out what it releases.
class AdapterLatency
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int packetBytes = 62;
    static constexpr std::chrono::milliseconds timer{16};
    static constexpr std::chrono::milliseconds lowLatencyTimer{1};

    // Bytes the chip received at `now`; returns the whole packets that are due at once.
    QByteArray take(const QByteArray &bytes, Clock::time_point now);
    // The held rest once the timer has run out by `now` (empty before).
    QByteArray release(Clock::time_point now, bool lowLatency);
    // When the held rest goes out, std::nullopt while nothing is held.
    std::optional<Clock::time_point> due(bool lowLatency) const;
    // Everything held, at once (the model was switched off).
    QByteArray drain();
    bool isEmpty() const { return m_held.isEmpty(); }

private:
    QByteArray m_held;
    Clock::time_point m_heldSince; // the timer runs from the first byte held after the last hand-over
};
