#include "sim/simbootloader.h"

#include "sim/ptyspeed.h"

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Without a whole HEX record, a line is complete once the tool has been quiet this long.
constexpr auto idleGap = 3ms;
// Probe interval while the tool has the port closed (the master then reports a hang-up all the time).
constexpr auto closedProbe = 5ms;
// After the tool opened the port and set it raw, before an automatic announcement.
constexpr auto settleAfterOpen = 20ms;
// Between the two pieces of a split announcement: longer than the tool's 50 ms read waits.
constexpr auto splitGap = 100ms;
// One character at 38400 baud 8N1 (start, 8 data, stop bit).
constexpr auto charTime = std::chrono::nanoseconds(10'000'000'000LL / 38400);

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

timespec toTimespec(std::chrono::nanoseconds ns)
{
    if (ns < 0ns)
        ns = 0ns;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    return ts;
}

} // namespace

SimBootloader::SimBootloader(int masterFd) : fd(masterFd)
{
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
}

SimBootloader::~SimBootloader()
{
    stop();
    if (wakePipe[0] >= 0)
        ::close(wakePipe[0]);
    if (wakePipe[1] >= 0)
        ::close(wakePipe[1]);
}

void SimBootloader::start()
{
    if (running || unplugged || fd < 0)
        return;
    running = true;
    thread = std::thread([this] { run(); });
}

void SimBootloader::stop()
{
    running = false;
    wake();
    if (thread.joinable())
        thread.join();
}

void SimBootloader::wake()
{
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
    }
}

void SimBootloader::announce()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (phase == Phase::Restarted)
            phase = Phase::Idle;
        queueAnnouncement(Clock::now());
    }
    wake();
}

void SimBootloader::setAnnounceWhenOpened(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    announceOnOpen = on;
}

void SimBootloader::setAnnounceIntervalMs(int ms)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        announceIntervalMs = std::max(0, ms);
    }
    wake();
}

void SimBootloader::setAnnounceSplit(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    announceSplit = on;
}

void SimBootloader::setSendsGoAhead(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    sendsGoAhead = on;
}

void SimBootloader::setPageSize(int bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    pageSize = std::max(1, bytes);
}

void SimBootloader::setWireTiming(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    wireTiming = on;
}

void SimBootloader::setLineFault(int index, const QList<QByteArray> &chunks)
{
    std::lock_guard<std::mutex> lock(mutex);
    lineFaults.insert(index, chunks);
}

void SimBootloader::setUnplugAtLine(int index)
{
    std::lock_guard<std::mutex> lock(mutex);
    unplugAtLine = index;
}

void SimBootloader::setRestartHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    restartHandler = std::move(handler);
}

QList<SimBootloader::Received> SimBootloader::receivedLog() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

int SimBootloader::restarts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return restartCount;
}

QMap<quint32, quint8> SimBootloader::image() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

void SimBootloader::setGoAheadDelayMs(int ms)
{
    std::lock_guard<std::mutex> lock(mutex);
    goAheadDelayMs = ms;
}

void SimBootloader::setLineResponder(LineResponder lineResponder, int gapMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    responder = std::move(lineResponder);
    chunkGapMs = gapMs;
}

bool SimBootloader::flashReceived() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return flash;
}

QList<QByteArray> SimBootloader::receivedLines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

bool SimBootloader::isUnplugged() const
{
    return unplugged;
}

void SimBootloader::unplug()
{
    stop();
    closeMaster();
}

void SimBootloader::closeMaster()
{
    if (unplugged.exchange(true) || fd < 0)
        return;
    // The testbed owns the fd number and closes it later: put /dev/null in its place, which closes the
    // pty master without leaving a dangling number behind.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
    }
}

bool SimBootloader::isCompleteHexRecord(const QByteArray &data)
{
    if (data.size() < 11 || data.at(0) != ':')
        return false;
    for (int i = 1; i < data.size(); ++i) {
        if (hexValue(data.at(i)) < 0)
            return false;
    }
    const int count = hexValue(data.at(1)) * 16 + hexValue(data.at(2));
    return data.size() == 11 + 2 * count;
}

std::optional<SimBootloader::Record> SimBootloader::parseHexRecord(const QByteArray &line)
{
    if (!isCompleteHexRecord(line))
        return std::nullopt;
    const QByteArray bytes = QByteArray::fromHex(line.mid(1));
    quint8 sum = 0;
    for (const char c : bytes)
        sum = quint8(sum + quint8(c));
    if (sum != 0)
        return std::nullopt;
    Record record;
    record.address = quint16((quint8(bytes.at(1)) << 8) | quint8(bytes.at(2)));
    record.type = quint8(bytes.at(3));
    record.data = bytes.mid(4, bytes.size() - 5);
    const int size = record.data.size();
    switch (record.type) {
    case 0:
        return record;
    case 1:
        return size == 0 ? std::optional<Record>(record) : std::nullopt;
    case 2:
    case 4:
        return size == 2 ? std::optional<Record>(record) : std::nullopt;
    case 3:
    case 5:
        return size == 4 ? std::optional<Record>(record) : std::nullopt;
    default:
        return std::nullopt;
    }
}

QByteArray SimBootloader::judge(const QByteArray &line, bool *endOfFile)
{
    static const QByteArray ack(1, '\x06');
    const std::optional<Record> record = parseHexRecord(line);
    if (!record)
        return QByteArray(1, '\x15');
    const auto word = [&] { return quint32((quint8(record->data.at(0)) << 8) | quint8(record->data.at(1))); };
    switch (record->type) {
    case 0: {
        bool pageDone = false;
        for (int i = 0; i < record->data.size(); ++i) {
            const quint32 address = addressBase + quint32((record->address + i) & 0xffff);
            if (!flashing.contains(address) && ++pageFill[address / quint32(pageSize)] == pageSize)
                pageDone = true;
            flashing.insert(address, quint8(record->data.at(i)));
        }
        return pageDone ? QByteArrayLiteral("WRT_P") : ack;
    }
    case 1:
        kept = flashing;
        flashing.clear();
        pageFill.clear();
        addressBase = 0;
        ++restartCount;
        *endOfFile = true;
        return ack;
    case 2:
        addressBase = word() << 4;
        return ack;
    case 4:
        addressBase = word() << 16;
        return ack;
    default:
        return ack; // start addresses mean nothing to the flash
    }
}

void SimBootloader::queue(Clock::time_point due, const QByteArray &bytes, bool goAhead, bool restart)
{
    auto at = std::upper_bound(outbox.begin(), outbox.end(), due,
                               [](Clock::time_point t, const Outgoing &o) { return t < o.due; });
    outbox.insert(at, Outgoing{due, bytes, goAhead, restart});
}

void SimBootloader::queueAnnouncement(Clock::time_point now)
{
    if (announceSplit) {
        queue(now, QByteArrayLiteral("TN_B"));
        queue(now + splitGap, QByteArrayLiteral("OOT"));
    } else {
        queue(now, QByteArrayLiteral("TN_BOOT"));
    }
}

bool SimBootloader::slaveIsRaw() const
{
    // On a pty master tcgetattr reports the slave's settings; before the tool has made the port raw, the
    // slave would echo whatever we send.
    termios t;
    if (::tcgetattr(fd, &t) != 0)
        return false;
    return (t.c_lflag & (ICANON | ECHO)) == 0;
}

bool SimBootloader::writeAll(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n > 0) {
            data += n;
            left -= n;
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, 10);
        } else {
            return false; // the tool has closed the port: the bytes are lost, as on a real line
        }
    }
    return true;
}

void SimBootloader::sendDue()
{
    for (;;) {
        Outgoing next;
        bool wire = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (outbox.empty() || outbox.front().due > Clock::now())
                return;
            next = outbox.front();
            outbox.pop_front();
            wire = wireTiming;
        }
        if (wire)
            std::this_thread::sleep_for(charTime * next.bytes.size());
        writeAll(next.bytes);
        std::function<void()> restarted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (next.goAhead && phase == Phase::Preparing)
                phase = Phase::Lines;
            if (next.restart)
                restarted = restartHandler;
        }
        if (restarted)
            restarted();
    }
}

void SimBootloader::handleFrame(const QByteArray &frame)
{
    int index = -1;
    LineResponder reply;
    int gapMs = 0;
    Received received;
    received.bytes = frame;
    received.endNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    termios tio;
    if (::tcgetattr(fd, &tio) == 0)
        received.baud = baudOf(cfgetospeed(&tio));
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.append(received);
        switch (phase) {
        case Phase::Idle:
            if (frame.contains("FLASH")) {
                flash = true;
                phase = Phase::Preparing;
                outbox.clear(); // a pending announcement piece is dropped
                if (sendsGoAhead)
                    queue(Clock::now() + std::chrono::milliseconds(goAheadDelayMs), QByteArray(1, '\x06'),
                          true);
            }
            return;
        case Phase::Preparing:
        case Phase::Restarted:
            return; // erasing, or no longer the bootloader: deaf
        case Phase::Lines:
            index = lines.size();
            lines.append(frame);
            reply = responder;
            gapMs = chunkGapMs;
            if (index == unplugAtLine) {
                unplugNow = true;
                return;
            }
            if (!reply) {
                bool endOfFile = false;
                const QByteArray answer = judge(frame, &endOfFile);
                if (endOfFile)
                    phase = Phase::Restarted;
                const auto fault = lineFaults.constFind(index);
                if (fault == lineFaults.constEnd()) {
                    queue(Clock::now(), answer, false, endOfFile);
                    return;
                }
                auto due = Clock::now();
                const QList<QByteArray> &chunks = fault.value();
                for (int i = 0; i < chunks.size(); ++i) {
                    queue(due, chunks.at(i), false, endOfFile && i + 1 == chunks.size());
                    due += std::chrono::milliseconds(chunkGapMs);
                }
                return;
            }
            break;
        }
    }

    // The responder may take its time or ask for our state: call it unlocked.
    const QList<QByteArray> chunks = reply ? reply(index, frame) : QList<QByteArray>{QByteArray(1, '\x06')};
    std::lock_guard<std::mutex> lock(mutex);
    auto due = Clock::now();
    for (const QByteArray &chunk : chunks) {
        queue(due, chunk);
        due += std::chrono::milliseconds(gapMs);
    }
}

void SimBootloader::run()
{
    QByteArray frame;
    Clock::time_point lastByte;
    Clock::time_point wireEnd; // when the last received byte has fully crossed the line
    Clock::time_point openedAt;
    Clock::time_point nextAnnouncement;
    bool slaveOpen = false;
    bool announcedThisOpen = false;
    char buffer[4096];

    while (running) {
        // Has the tool opened or closed its end?
        pollfd probe{fd, POLLIN, 0};
        ::poll(&probe, 1, 0);
        const bool open = (probe.revents & (POLLHUP | POLLNVAL)) == 0;
        if (open != slaveOpen) {
            slaveOpen = open;
            announcedThisOpen = false;
            openedAt = Clock::now();
            nextAnnouncement = openedAt + settleAfterOpen;
            if (!open) {
                // The tool let go: a new session starts from the announcement.
                frame.clear();
                std::lock_guard<std::mutex> lock(mutex);
                if (phase != Phase::Restarted)
                    phase = Phase::Idle;
                outbox.erase(
                    std::remove_if(outbox.begin(), outbox.end(), [](const Outgoing &o) { return o.goAhead; }),
                    outbox.end());
            }
        }

        // How long to sleep: until the next reply is due, the line is complete or the port state is probed.
        auto now = Clock::now();
        std::chrono::nanoseconds timeout = 50ms;
        bool announceWanted = false;
        bool repeatWanted = false;
        bool lineWanted = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!outbox.empty())
                timeout = std::min<std::chrono::nanoseconds>(timeout, outbox.front().due - now);
            announceWanted = announceOnOpen && slaveOpen && !announcedThisOpen && phase != Phase::Restarted;
            repeatWanted = announceIntervalMs > 0 && slaveOpen && phase == Phase::Idle;
            lineWanted = phase == Phase::Lines;
        }
        if (!frame.isEmpty()) {
            const auto end =
                lineWanted && isCompleteHexRecord(frame) ? wireEnd : std::max(lastByte, wireEnd) + idleGap;
            timeout = std::min<std::chrono::nanoseconds>(timeout, end - now);
        }
        if (repeatWanted)
            timeout = std::min<std::chrono::nanoseconds>(timeout, nextAnnouncement - now);
        if (!slaveOpen || announceWanted)
            timeout = std::min<std::chrono::nanoseconds>(timeout, closedProbe);

        pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
        const timespec ts = toTimespec(timeout);
        ::ppoll(fds, slaveOpen ? 2 : 1, &ts, nullptr);

        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (!running)
            break;

        if (slaveOpen && (fds[1].revents & POLLIN)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                frame.append(buffer, static_cast<int>(n));
                lastByte = Clock::now();
                bool wire = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    wire = wireTiming;
                }
                // A pty delivers at once; on the wire each byte takes its character time.
                wireEnd = wire ? std::max(wireEnd, lastByte) + charTime * n : lastByte;
            }
            // EIO: the tool closed its end meanwhile; the probe above notices it next round.
        }

        {
            std::lock_guard<std::mutex> lock(mutex);
            lineWanted = phase == Phase::Lines;
        }
        now = Clock::now();
        if (!frame.isEmpty() && ((lineWanted && isCompleteHexRecord(frame) && now >= wireEnd) ||
                                 now >= std::max(lastByte, wireEnd) + idleGap)) {
            const QByteArray complete = frame;
            frame.clear();
            handleFrame(complete);
        }

        if (announceWanted && now - openedAt >= settleAfterOpen && slaveIsRaw()) {
            announcedThisOpen = true;
            std::lock_guard<std::mutex> lock(mutex);
            queueAnnouncement(now);
            nextAnnouncement = now + std::chrono::milliseconds(announceIntervalMs);
        }
        if (repeatWanted && now >= nextAnnouncement) {
            if (slaveIsRaw()) {
                std::lock_guard<std::mutex> lock(mutex);
                if (phase == Phase::Idle && announceIntervalMs > 0)
                    queueAnnouncement(now);
                nextAnnouncement = now + std::chrono::milliseconds(announceIntervalMs);
            } else {
                nextAnnouncement = now + closedProbe; // the tool has not set its port up yet
            }
        }

        sendDue();

        bool pull = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pull = unplugNow;
        }
        if (pull) {
            closeMaster();
            running = false;
        }
    }
}
