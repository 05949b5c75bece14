#ifndef SIMBOOTLOADER_H
#define SIMBOOTLOADER_H

#include <QByteArray>
#include <QList>
#include <QMap>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// The Veltrana's bootloader on the master end of a pty, in a thread of its own: announces itself with
// "TN_BOOT", answers "FLASH" after its erase time with the go-ahead byte 0x06 and then judges every line as
// an Intel HEX record: 0x06 for a good one, "WRT_P" when it completes a flash page, 0x15 for a bad one.
// Lines carry no terminator; a line is complete when it forms a whole record by its own length, else after
// a short idle gap. The end-of-file record keeps the image and restarts the device into normal mode.
class SimBootloader
{
public:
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

    // Whether `data` is exactly one Intel HEX record: ':' + count, address, type, count data bytes and
    // checksum, all as hex digit pairs. The checksum is not verified.
    static bool isCompleteHexRecord(const QByteArray &data);
    // One decoded record: the bytes behind the colon (count, address, type, data), or std::nullopt when the
    // line is no record, its checksum is wrong or its type unknown.
    struct Record
    {
        int type = 0;
        quint16 address = 0;
        QByteArray data;
    };
    static std::optional<Record> parseHexRecord(const QByteArray &line);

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

    void run();
    void handleFrame(const QByteArray &frame);
    QByteArray judge(const QByteArray &line, bool *endOfFile); // mutex held
    void queue(Clock::time_point due, const QByteArray &bytes, bool goAhead = false,
               bool restart = false);              // mutex held
    void queueAnnouncement(Clock::time_point now); // mutex held
    void sendDue();
    bool writeAll(const QByteArray &bytes);
    bool slaveIsRaw() const;
    void wake();
    void closeMaster();

    const int fd;
    int wakePipe[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> unplugged{false};

    mutable std::mutex mutex; // guards everything below
    bool announceOnOpen = false;
    int announceIntervalMs = 0;
    bool announceSplit = false;
    int goAheadDelayMs = 100;
    bool sendsGoAhead = true;
    int pageSize = 128;
    bool wireTiming = false;
    LineResponder responder;
    int chunkGapMs = 100;
    std::function<void()> restartHandler;
    QMap<int, QList<QByteArray>> lineFaults;
    int unplugAtLine = -1;
    bool unplugNow = false; // set on the bootloader's thread, carried out between two polls
    bool flash = false;
    Phase phase = Phase::Idle;
    QList<QByteArray> lines;
    QList<Received> log;
    std::deque<Outgoing> outbox; // sorted by due time
    int restartCount = 0;
    QMap<quint32, quint8> kept;
    QMap<quint32, quint8> flashing; // the image being received
    QMap<quint32, int> pageFill;    // page number -> bytes received in it
    quint32 addressBase = 0;        // from extended segment or linear address records
};

#endif // SIMBOOTLOADER_H
