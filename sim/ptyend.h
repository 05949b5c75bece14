#pragma once

#include "sim/adapterlatency.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>

// The simulator's side of a pty: the master end a fake adapter's tty hangs on. One owner thread waits on it
// (with a wake descriptor other threads poke), writes to it at once or paced at the line speed, optionally
// through the adapter's latency timer, and can pull the cable. Does not own the descriptor.
class PtyEnd
{
public:
    using Clock = std::chrono::steady_clock;

    explicit PtyEnd(int masterFd);
    ~PtyEnd();
    PtyEnd(const PtyEnd &) = delete;
    PtyEnd &operator=(const PtyEnd &) = delete;

    int fd() const { return m_master; }
    QString slaveName() const; // /dev/pts/N, empty when unknown
    // A full pty must never block the owner (and with it stop()): writes go in small pieces after POLLOUT.
    void setNonBlocking();

    // Owner-thread hooks: whether a write should go on, and what to do with input that arrives meanwhile
    // (a UART is full duplex). Both may be empty.
    void setKeepGoing(std::function<bool()> keepGoing);
    void setInputHandler(std::function<void()> onInput);
    // Bytes written while no one holds the slave stay in the pty for the tool's next opening (the bootloader
    // announces itself regardless); by default they are lost.
    void setKeepWhileClosed(bool on);

    // Any thread: cuts the owner's current wait() short.
    void wake();
    // Sleeps until the master has something to read (when `watchMaster`), wake() or `deadline`; held bytes
    // go out on time meanwhile. True when the master is readable (input, or EIO/hang-up while no one holds
    // the slave).
    bool wait(Clock::time_point deadline, bool watchMaster);
    // A pause that still lets held bytes out on time; wake() does not end it.
    void sleepUntil(Clock::time_point until);
    void sleepFor(std::chrono::nanoseconds span) { sleepUntil(Clock::now() + span); }

    // Writes all of `bytes`, each byte no earlier than it would have crossed a line whose character takes
    // `perChar` (0: at once). False when the tool's end went away or the owner stopped; the rest is lost, as
    // on a real line.
    bool write(const QByteArray &bytes, std::chrono::nanoseconds perChar = std::chrono::nanoseconds(0));

    // The adapter model (off by default): the tool gets the bytes in packets of 62 or when the latency timer
    // runs out. Any thread.
    void setLatencyModel(bool on);
    void setLowLatency(bool on); // the tool's tty asked for ASYNC_LOW_LATENCY: 1 ms instead of 16 ms
    bool latencyModel() const { return m_latencyModel; }
    bool lowLatency() const { return m_lowLatency; }

    // The tool's end, as the master sees it. Linux keeps only the baud rate of a pty.
    bool toolHoldsPort() const; // someone has the slave open
    bool toolIsRaw() const;     // no echo, no line editing: what we write reaches a program
    bool toolAttached() const;  // holds it raw and the cable is in
    int toolBaud() const;       // 0 when unknown

    // Pulls the cable: /dev/null takes the master's place, so the pty's last master reference goes (the tool
    // sees the hang-up) while the descriptor number stays valid for its owner, who closes it later.
    void unplug();
    bool isUnplugged() const { return m_pulled; }

    // Ten bits per character in every line setting used here (start, 7 data + parity or 8 data, stop).
    static std::chrono::nanoseconds charTime(int baud);
    static qint64 nsSinceEpoch(Clock::time_point t);

private:
    bool writeNow(const QByteArray &bytes);
    bool hold(const QByteArray &bytes);
    void releaseDue();
    Clock::time_point earliest(Clock::time_point deadline) const;
    bool going() const { return !m_keepGoing || m_keepGoing(); }

    const int m_master;
    int m_wakeFd = -1;
    std::atomic<bool> m_pulled{false};
    std::atomic<bool> m_latencyModel{false};
    std::atomic<bool> m_lowLatency{false};
    bool m_keepWhileClosed = false;
    std::function<bool()> m_keepGoing;
    std::function<void()> m_onInput;
    AdapterLatency m_latency; // owner thread only
};
