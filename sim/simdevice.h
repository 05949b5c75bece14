#pragma once

#include "sim/linespylog.h"
#include "sim/linesetting.h"
#include "sim/ptyend.h"
#include "sim/pulsemodel.h"
#include "sim/simfirmware.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

// The Veltrana's firmware (SimFirmware) on the master end of a pty, in a thread of its own. It frames what
// the tool sends by idle gaps, answers only when the tool's port runs the line setting of the device's meter
// protocol, pushes OBIS telegrams in protocol 2, shapes replies by the faults set, and records every frame.
class SimDevice
{
public:
    using Variant = SimFirmware::Variant;
    using State = SimFirmware::State;
    using LineSetting = ::LineSetting;
    // One frame as the device took it in.
    struct Frame
    {
        QByteArray bytes;
        qint64 endNs = 0;        // steady-clock ns when the idle gap closed the frame
        LineSetting toolSetting; // the tool port's setting at that moment
        int protocol = 0;        // the device's meter protocol at that moment
        bool answered = false;   // whether anything was sent back
    };

    explicit SimDevice(int masterFd, const State &state = State()); // does not take ownership of the fd
    ~SimDevice();
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    void start();
    void stop();

    State state() const;
    void setState(const State &state);

    // Every complete frame the tool sent (idle-gap framed), in order, also ignored ones.
    QList<QByteArray> frames() const;
    QList<Frame> frameLog() const;
    void clearFrames();
    // The tool port's current setting as the spy tells; without the spy only the baud rate is known
    // (tcgetattr on the master) and data bits/parity read 8/N.
    LineSetting toolLineSetting() const;
    // Every setting the tool applied to its port, in order (repeats folded). Needs the spy.
    QList<LineSetting> lineSettingHistory() const;

    // Reply faults, each usable alone. They shape the firmware's own replies, not a responder's.
    struct Faults
    {
        int firstByteDelayMs = 0;           // the reply's first byte comes this much later
        int chunkBytes = 0;                 // > 0: the reply goes out in pieces of this many bytes ...
        int chunkGapMs = 100;               // ... this far apart, so that a token is split across reads
        QByteArray noise;                   // these bytes go out before every reply
        bool echo = false;                  // the frame comes back before the reply
        bool valueLineUnterminated = false; // the line after "ACK\r\n" lacks its closing "\r\n"
        bool ackAndRefusal = false;         // a write is answered "ACK\r\nVALUE_NOT_VALID" in one reply
        int unplugAfterFrames = 0;          // > 0: the device end closes when this frame has come in
        int repeatAfterMs = 0; // > 0: the whole reply goes out once more this much later (a doubled answer)
    };

    void setSilent(bool silent); // answers nothing at all, pushes no telegrams
    void setFaults(const Faults &faults);
    Faults faults() const;
    // The firmware's reply as the faults shape it (`frame` is what it answers), without the timing ones.
    static QByteArray shaped(const QByteArray &reply, const QByteArray &frame, const Faults &faults);
    // Fault injection: called for every complete frame on the sim thread (whatever the line setting); a value
    // replaces the normal reply (an empty QByteArray = no reply), std::nullopt = normal handling.
    using Responder = std::function<std::optional<QByteArray>(const QByteArray &frame)>;
    void setResponder(Responder responder);
    // Pushes bytes now, unasked (late tails, garbage, telegrams). Dropped while no one holds the port open,
    // as a real adapter drops them.
    void sendRaw(const QByteArray &bytes);
    void setWireTiming(bool on); // delay bytes as the line speed would (about 33 ms per char at 300 baud)
    // The FTDI adapter's latency timer (off by default): replies reach the tool in packets of 62 bytes or
    // when the timer runs out, 16 ms, or 1 ms while the tool's tty is in low-latency mode.
    void setLatencyModel(bool on);
    void setLowLatency(bool on);      // also set from the spy's log whenever the tool changes its tty's flag
    bool lowLatency() const;          // the timer in force for the last bytes sent
    void setPulseSimulation(bool on); // meter reading and flow move over time
    qint64 lastReplyEndNs() const; // steady-clock ns right after the last byte of the last reply was written
    void unplug(); // close the master end now (simulated cable pull); the object stays usable for queries
    bool isUnplugged() const;

    static LineSetting lineSettingOf(int protocol) { return SimFirmware::lineSettingOf(protocol); }
    // The idle gap that ends a frame at `baud`: a few character times, never below 5 ms.
    static std::chrono::nanoseconds idleGap(int baud);

private:
    using Clock = std::chrono::steady_clock;
    // What one pass of the thread works with, read under the mutex.
    struct Pass
    {
        bool usable = false;
        bool pulses = false;
        bool wire = false;
        int protocol = 0;
    };
    // How a frame is to be answered, decided under the mutex.
    struct Reply
    {
        std::optional<QByteArray> bytes;
        Faults shaping;
        int newProtocol = -1;
    };

    void run();
    Pass beginPass();
    Clock::time_point frameEnd(int baud, bool wire) const;
    Clock::time_point nextDeadline(const Pass &pass, Clock::time_point now) const;
    void sendQueued(int baud, bool wire);
    void readInput();
    void finishFrame();
    Reply replyTo(Frame &record);
    void sendReply(const Reply &reply, int baud, bool wire);
    bool writeOut(const QByteArray &bytes, int baud, bool wire);
    bool toolAttached() const;
    void telegramTick(Clock::time_point now);
    void pushTelegram();
    void tickPulses(Clock::time_point now);
    void doUnplug();
    void wake();
    LineSetting toolSettingLocked(bool *fromSpy) const; // mutex held
    void followToolFlags();

    PtyEnd m_end;
    std::thread m_thread;
    std::atomic<bool> m_running{false};

    mutable std::mutex m_mutex; // guards everything down to the sim-thread-only part
    std::condition_variable m_unplugDone;
    State m_state;
    QList<Frame> m_frames;
    mutable LineSpyLog m_spy;
    mutable QList<LineSetting> m_baudHistory; // without the spy: baud rates seen on the master
    bool m_silent = false;
    Faults m_faults;
    Responder m_responder;
    bool m_wireTiming = false;
    bool m_pulses = false;
    qint64 m_lastReplyNs = 0;
    std::deque<QByteArray> m_rawQueue;
    bool m_unplugRequested = false;
    bool m_unplugged = false;

    // Sim thread only.
    QByteArray m_pending;
    Clock::time_point m_firstByteAt;
    Clock::time_point m_lastByteAt;
    Clock::time_point m_retryAt;
    bool m_writing = false; // a reply is going out: input is taken in, framed afterwards
    Clock::time_point m_nextTelegramAt;
    int m_telegramProtocol = -1;
    Clock::time_point m_lastPulseTick;
    PulseModel m_pulseModel;
    std::mt19937 m_random;
};
