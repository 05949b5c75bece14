#ifndef SIMBOOTLOADER_H
#define SIMBOOTLOADER_H

#include <QByteArray>
#include <QList>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The Veltrana's bootloader on the master end of a pty, in a thread of its own: announces itself with
// "TN_BOOT", answers "FLASH" with the go-ahead byte 0x06 and then acknowledges every line it receives.
// Lines carry no terminator; a line is complete when it forms a whole Intel HEX record, else after a
// short idle gap.
class SimBootloader
{
public:
    explicit SimBootloader(int masterFd); // does not take ownership of the fd
    ~SimBootloader();
    SimBootloader(const SimBootloader &) = delete;
    SimBootloader &operator=(const SimBootloader &) = delete;

    void start();
    void stop();
    void announce();                     // send "TN_BOOT" now (the user held both keys)
    void setAnnounceWhenOpened(bool on); // send "TN_BOOT" each time the tool has opened the port
    void setGoAheadDelayMs(int ms);      // between receiving "FLASH" and sending 0x06 (default 100)
    // Reply to line `index` (0-based, counted over the bootloader's life); default "\x06". Several chunks
    // split a reply (sent `gapMs` apart), an empty list sends nothing.
    using LineResponder = std::function<QList<QByteArray>(int index, const QByteArray &line)>;
    void setLineResponder(LineResponder responder, int gapMs = 100);
    bool flashReceived() const;
    QList<QByteArray> receivedLines() const; // lines received after a go-ahead, in order
    void unplug();                           // close the master end now

    // Whether `data` is exactly one Intel HEX record: ':' + count, address, type, count data bytes and
    // checksum, all as hex digit pairs. The checksum is not verified.
    static bool isCompleteHexRecord(const QByteArray &data);

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase
    {
        Idle,
        Preparing,
        Lines
    };
    struct Outgoing
    {
        Clock::time_point due;
        QByteArray bytes;
        bool goAhead = false;
    };

    void run();
    void handleFrame(const QByteArray &frame);
    void queue(Clock::time_point due, const QByteArray &bytes, bool goAhead = false); // mutex held
    void sendDue();
    bool writeAll(const QByteArray &bytes);
    bool slaveIsRaw() const;
    void wake();

    const int fd;
    int wakePipe[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> unplugged{false};

    mutable std::mutex mutex; // guards everything below
    bool announceOnOpen = false;
    int goAheadDelayMs = 100;
    LineResponder responder;
    int chunkGapMs = 100;
    bool flash = false;
    Phase phase = Phase::Idle;
    QList<QByteArray> lines;
    std::deque<Outgoing> outbox; // sorted by due time
};

#endif // SIMBOOTLOADER_H
