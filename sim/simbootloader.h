#pragma once

#include "sim/bootimage.h"
#include "sim/linespylog.h"
#include "sim/ptyend.h"

#include <QByteArray>
#include <QList>
#include <QMap>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The Veltrana's bootloader on the master end of a pty, in a thread of its own: announces itself with
// "TN_BOOT", answers "FLASH" after its erase time with the go-ahead byte 0x06 and then has BootImage judge
// every line: 0x06 for a good record, "WRT_P" when it completes a flash page, 0x15 for a bad one. Lines
// carry no terminator; a line is complete when it forms a whole record by its own length, else after a
// short idle gap. The end-of-file record keeps the image and restarts the device into normal mode.
class SimBootloader
{
public:
    static constexpr int bootBaud = 38400; // the bootloader's line: 38400 8N1

    explicit SimBootloader(int masterFd); // does not take ownership of the fd
    ~SimBootloader();
    SimBootloader(const SimBootloader &) = delete;
    SimBootloader &operator=(const SimBootloader &) = delete;

    void start();
    void stop();
    // Send "TN_BOOT" now (the user held both keys); after a restart this enters the bootloader again.
    void announce();
    void setAnnounceWhenOpened(bool on); // send "TN_BOOT" each time the tool has opened the port
    // Repeat "TN_BOOT" this often while the tool holds the port and no "FLASH" came; 0 = off (default).
    void setAnnounceIntervalMs(int ms);
    void setAnnounceSplit(bool on); // each announcement in two pieces ("TN_B", "OOT"), 100 ms apart
    void setGoAheadDelayMs(int ms); // the erase time between receiving "FLASH" and sending 0x06 (default 100)
    void setSendsGoAhead(bool on);  // false: erases for ever, no 0x06 after "FLASH" (default true)
    void setPageSize(int bytes);    // flash page size, for "WRT_P" (default 128)
    void setWireTiming(bool on);    // bytes take their time on the line as at 38400 8N1 (0.26 ms each)
    // The FTDI adapter's latency timer (off by default): answers reach the tool in packets of 62 bytes or
    // when the timer runs out, 16 ms, or 1 ms while the tool's tty is in low-latency mode.
    void setLatencyModel(bool on);
    void setLowLatency(bool on); // also set from the spy's log whenever the tool changes its tty's flag
    bool lowLatency() const;     // the timer in force for the last bytes sent
    // Fault injection: the reply to line `index` (0-based, counted over the bootloader's life) instead of
    // the record's judgement; no image is kept then. Several chunks split a reply (sent `gapMs` apart), an
    // empty list sends nothing.
    using LineResponder = std::function<QList<QByteArray>(int index, const QByteArray &line)>;
    void setLineResponder(LineResponder responder, int gapMs = 100);
    // Fault injection for one line (0-based, as for the responder): `chunks` replace the judgement's answer
    // (sent `gapMs` of setLineResponder apart; empty: no answer) while the record itself is still taken.
    void setLineFault(int index, const QList<QByteArray> &chunks);
    void setUnplugAtLine(int index); // the device end closes when line `index` has come in; -1 = never
    // Called on the bootloader's thread once the answer to the end-of-file record has gone out.
    void setRestartHandler(std::function<void()> handler);
    bool flashReceived() const;
    QList<QByteArray> receivedLines() const; // lines received after a go-ahead, in order
    // Every frame taken in, in any phase, with the moment it was complete (steady clock) and the baud
    // rate of the tool's port then.
    struct Received
    {
        QByteArray bytes;
        qint64 endNs = 0;
        int baud = 0;
    };
    QList<Received> receivedLog() const;
    int restarts() const;                // end-of-file records taken so far
    QMap<quint32, quint8> image() const; // bytes by address, as flashed up to the last end-of-file record
    void unplug();                       // close the master end now
    bool isUnplugged() const;

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase
    {
        Idle,
        Preparing,
        Lines,
        Restarted // normal mode: the bootloader no longer listens
    };
    struct Outgoing
    {
        Clock::time_point due;
        QByteArray bytes;
        bool goAhead = false;
        bool restart = false;
    };
    // What one pass of the thread wants besides reading, decided before it sleeps.
    struct Wants
    {
        bool announce = false; // the first announcement of this opening
        bool repeat = false;   // the repeated announcement
        bool line = false;     // lines are expected
    };

    void run();
    void followToolPort();
    Wants wantsNow();
    Clock::time_point wakeUpAt(const Wants &wants, Clock::time_point now);
    void readInput();
    bool frameComplete(bool lineWanted, Clock::time_point now) const;
    void announceIfDue(const Wants &wants, Clock::time_point now);
    bool pullIfAsked();
    void handleFrame(const QByteArray &frame);
    void takeFlashCommand(const QByteArray &frame);     // mutex held
    bool takeLine(const QByteArray &frame, int *index); // mutex held; false: the responder answers
    void queueChunks(const QList<QByteArray> &chunks, int gapMs, bool restartAfterLast); // mutex held
    void queue(Clock::time_point due, const QByteArray &bytes, bool goAhead = false,
               bool restart = false);              // mutex held
    void queueAnnouncement(Clock::time_point now); // mutex held
    void sendDue();
    void followToolFlags();
    void wake();

    PtyEnd m_end;
    std::thread m_thread;
    std::atomic<bool> m_running{false};

    mutable std::mutex m_mutex; // guards everything down to the thread-only part
    bool m_announceWhenOpened = false;
    int m_announceIntervalMs = 0;
    bool m_announceSplit = false;
    int m_goAheadDelayMs = 100;
    bool m_sendsGoAhead = true;
    bool m_wireTiming = false;
    LineResponder m_responder;
    int m_chunkGapMs = 100;
    std::function<void()> m_restartHandler;
    QMap<int, QList<QByteArray>> m_lineFaults;
    int m_unplugAtLine = -1;
    bool m_unplugNow = false; // set on the bootloader's thread, carried out between two polls
    bool m_flashReceived = false;
    Phase m_phase = Phase::Idle;
    QList<QByteArray> m_receivedLines;
    QList<Received> m_receivedLog;
    std::deque<Outgoing> m_outbox; // sorted by due time
    BootImage m_bootImage;

    // Bootloader thread only.
    QByteArray m_frame;
    Clock::time_point m_lastByte;
    Clock::time_point m_wireEnd; // when the last received byte has fully crossed the line
    Clock::time_point m_openedAt;
    Clock::time_point m_nextAnnouncement;
    bool m_toolOpen = false;
    bool m_announcedThisOpen = false;
    LineSpyLog m_spy; // the tool tty's flags, for the adapter model
};
