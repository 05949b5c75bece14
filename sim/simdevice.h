#ifndef SIMDEVICE_H
#define SIMDEVICE_H

#include "sim/linespylog.h"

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

// The Veltrana's firmware on the master end of a pty, in a thread of its own. It frames what the tool sends
// by idle gaps, answers the command protocol only when the tool's port runs the line setting of the device's
// meter protocol, pushes OBIS telegrams in protocol 2, and records every frame it received.
class SimDevice
{
public:
    enum class Variant
    {
        Basic,
        W,
        WS
    };
    struct State
    {
        Variant variant = Variant::W;
        QByteArray version = "1.05W"; // the version line sent after "ACK\r\n"
        int protocol = 1;   // 0..2 = line setting it listens on (0 = 300 7E1, 1 = 9600 7E1, 2 = 9600 8N1)
        int impulses = 100; // 10, 100, 200 ... 1000
        double meterReading = 0.0; // m3, sent with four decimals
        double flow = 0.0;         // m3/h
        int address = 1;           // 1..255
        int channel = 1;           // 1..9
        int txPower = 0;           // 0..3
        int gain = 0;              // 0..1
    };
    struct LineSetting
    {
        int baud = 0;
        int dataBits = 8;
        char parity = 'N';
        friend bool operator==(const LineSetting &a, const LineSetting &b)
        {
            return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity;
        }
        friend bool operator!=(const LineSetting &a, const LineSetting &b) { return !(a == b); }
    };
    // One frame as the device took it in.
    struct Frame
    {
        QByteArray bytes;
        qint64 endNs = 0;        // steady-clock ns when the idle gap closed the frame
        LineSetting toolSetting; // the tool port's setting at that moment
        int protocol = 0;        // the device's meter protocol at that moment
        bool answered = false;   // whether anything was sent back
    };

    // Neither takes ownership of the fd. (Two constructors: a default argument State() cannot be written
    // inside the class that defines State.)
    explicit SimDevice(int masterFd);
    SimDevice(int masterFd, const State &state);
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
    void setPulseSimulation(bool on); // meter reading and flow move over time
    qint64 lastReplyEndNs() const; // steady-clock ns right after the last byte of the last reply was written
    void unplug(); // close the master end now (simulated cable pull); the object stays usable for queries
    bool isUnplugged() const;

    static LineSetting lineSettingOf(int protocol);
    // The idle gap that ends a frame at `baud`: a few character times, never below 5 ms.
    static std::chrono::nanoseconds idleGap(int baud);
    // The OBIS data telegram of protocol 2 for a state.
    static QByteArray telegram(const State &state);
    // The firmware's reply to one frame, std::nullopt for a frame it does not understand. Accepted writes
    // change `state`; an accepted protocol change only lands in *newProtocol, since it takes effect after the
    // acknowledgement has gone out. No I/O, no locking: the caller guards `state`.
    static std::optional<QByteArray> answer(State &state, const QByteArray &frame, int *newProtocol);

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void readInput();
    void finishFrame();
    QByteArray garbled(const QByteArray &bytes, const LineSetting &device, const LineSetting &tool) const;
    bool writeOut(const QByteArray &bytes, int baud, bool wire);
    bool toolAttached() const;
    void pushTelegram();
    void tickPulses(Clock::time_point now);
    void doUnplug();
    void wake();
    LineSetting toolSettingLocked(bool *fromSpy) const; // mutex held

    const int fd;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> running{false};

    mutable std::mutex mutex; // guards everything down to the sim-thread-only part
    std::condition_variable unplugDone;
    State st;
    QList<Frame> frameList;
    mutable LineSpyLog spy;
    mutable QList<LineSetting> baudHistory; // without the spy: baud rates seen on the master
    bool silent = false;
    Faults faultSet;
    Responder responder;
    bool wireTiming = false;
    bool pulses = false;
    qint64 lastReplyNs = 0;
    std::deque<QByteArray> rawQueue;
    bool unplugRequested = false;
    bool unplugged = false;

    // Sim thread only.
    QByteArray pending;
    Clock::time_point firstByteAt;
    Clock::time_point lastByteAt;
    Clock::time_point retryAt;
    bool writing = false; // a reply is going out: input is taken in, framed afterwards
    Clock::time_point nextTelegramAt;
    Clock::time_point lastPulseTick;
    double pulseFraction = 0.0;
    double flowTarget = 1.0;
    Clock::time_point keepTargetUntil; // a target holds a while before gas use changes again
    int telegramProtocol = -1;
    std::mt19937 rng;
};

#endif // SIMDEVICE_H
