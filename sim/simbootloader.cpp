/*
 * Plays a bootloader on the master end of a pty, in a thread of its own. Input is gathered in
 * m_frame until a frame is complete; a frame with FLASH moves the phase from Idle to Preparing,
 * the sent go-ahead moves it to Lines, and the end-of-file record to Restarted. Replies are not
 * written where they arise but put into m_outbox, sorted by due time, which sendDue() empties once
 * per round. m_mutex guards what other threads set or query, such as phase, outbox and received
 * lines; the frame and its timing belong to the thread alone.
 */
#include "sim/simbootloader.h"

#include <algorithm>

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
// Upper limit of one wait: setters that do not call wake() are noticed after this time at the
// latest if the thread is waiting.
constexpr auto longestSleep = 50ms;

const QByteArray goAheadByte(1, '\x06');

} // namespace

// m_spy takes the slave's name from m_end, so m_end must be declared before it: members are
// initialised in declaration order.
SimBootloader::SimBootloader(int masterFd) : m_end(masterFd), m_spy(LineSpyLog::forPty(m_end.slaveName())) {}

SimBootloader::~SimBootloader()
{
    stop();
}

void SimBootloader::start()
{
    // pullIfAsked() ends the thread without joining it. The isUnplugged() check keeps a later
    // start() from assigning over that still joinable std::thread, which would terminate the
    // process.
    if (m_running || m_end.isUnplugged() || m_end.fd() < 0)
        return;
    m_end.setNonBlocking();
    m_end.setKeepGoing([this] { return m_running.load(); });
    m_end.setKeepWhileClosed(true);
    // Set before the thread exists, or run() could see false and leave at once. The hooks above
    // are plain members and must be in place by then too.
    m_running = true;
    m_thread = std::thread([this] { run(); });
}

void SimBootloader::stop()
{
    // The flag goes first, so that the woken thread finds it cleared. Not to be called from the
    // responder or the restart handler: they run on this thread, which cannot join itself.
    m_running = false;
    wake();
    if (m_thread.joinable())
        m_thread.join();
}

void SimBootloader::wake()
{
    m_end.wake();
}

void SimBootloader::announce()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A restarted bootloader ignores every frame; this is the way back to listening for FLASH.
        // Other phases are left as they are.
        if (m_phase == Phase::Restarted)
            m_phase = Phase::Idle;
        queueAnnouncement(Clock::now());
    }
    wake();
}

void SimBootloader::setAnnounceWhenOpened(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_announceWhenOpened = on;
}

void SimBootloader::setAnnounceIntervalMs(int ms)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_announceIntervalMs = std::max(0, ms);
    }
    wake();
}

void SimBootloader::setAnnounceSplit(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_announceSplit = on;
}

void SimBootloader::setGoAheadDelayMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_goAheadDelayMs = ms;
}

void SimBootloader::setSendsGoAhead(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendsGoAhead = on;
}

void SimBootloader::setPageSize(int bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bootImage.setPageSize(bytes);
}

void SimBootloader::setWireTiming(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wireTiming = on;
}

void SimBootloader::setLatencyModel(bool on)
{
    m_end.setLatencyModel(on);
}

void SimBootloader::setLowLatency(bool on)
{
    m_end.setLowLatency(on);
}

bool SimBootloader::lowLatency() const
{
    return m_end.lowLatency();
}

void SimBootloader::setLineResponder(LineResponder responder, int gapMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
    m_chunkGapMs = gapMs;
}

void SimBootloader::setLineFault(int index, const QList<QByteArray> &chunks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lineFaults.insert(index, chunks);
}

void SimBootloader::setUnplugAtLine(int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unplugAtLine = index;
}

void SimBootloader::setRestartHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_restartHandler = std::move(handler);
}

bool SimBootloader::flashReceived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flashReceived;
}

QList<QByteArray> SimBootloader::receivedLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receivedLines;
}

QList<SimBootloader::Received> SimBootloader::receivedLog() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receivedLog;
}

int SimBootloader::restarts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bootImage.restarts();
}

QMap<quint32, quint8> SimBootloader::image() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bootImage.image();
}

bool SimBootloader::isUnplugged() const
{
    return m_end.isUnplugged();
}

void SimBootloader::unplug()
{
    // The thread must be gone before the descriptor is replaced, or it could go on reading and
    // writing on /dev/null.
    stop();
    m_end.unplug();
}

void SimBootloader::queue(Clock::time_point due, const QByteArray &bytes, bool goAhead, bool restart)
{
    // upper_bound puts a new entry behind those due at the same time, so replies queued for one
    // instant leave in the order they were queued.
    auto at = std::upper_bound(m_outbox.begin(), m_outbox.end(), due,
                               [](Clock::time_point t, const Outgoing &o) { return t < o.due; });
    m_outbox.insert(at, Outgoing{due, bytes, goAhead, restart});
}

void SimBootloader::queueChunks(const QList<QByteArray> &chunks, int gapMs, bool restartAfterLast)
{
    auto due = Clock::now();
    for (int i = 0; i < chunks.size(); ++i) {
        // Only the last piece carries the restart, so the handler runs after the whole answer is
        // out. Two chunks with a gap of 20 ms are due now and in 20 ms; an empty list queues
        // nothing, which makes a line go unanswered.
        queue(due, chunks.at(i), false, restartAfterLast && i + 1 == chunks.size());
        due += std::chrono::milliseconds(gapMs);
    }
}

void SimBootloader::queueAnnouncement(Clock::time_point now)
{
    if (m_announceSplit) {
        queue(now, QByteArrayLiteral("TN_B"));
        queue(now + splitGap, QByteArrayLiteral("OOT"));
    } else {
        queue(now, QByteArrayLiteral("TN_BOOT"));
    }
}

// The spy tells when the tool puts its tty into low-latency mode or back; the adapter's timer follows (a
// setLowLatency() of the test stands until the tool changes the flag).
void SimBootloader::followToolFlags()
{
    if (m_spy.takeFlagsChange())
        m_end.setLowLatency(m_spy.lowLatency());
}

void SimBootloader::sendDue()
{
    for (;;) {
        Outgoing next;
        bool wire = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_outbox.empty() || m_outbox.front().due > Clock::now())
                return;
            // The entry is taken out under the lock but written without it, because a paced write
            // takes time and would block each setter and getter meanwhile.
            next = m_outbox.front();
            m_outbox.pop_front();
            wire = m_wireTiming;
        }
        // Asked just before each write, so a flag the tool has changed since the last one already
        // applies to these bytes.
        followToolFlags();
        m_end.write(next.bytes, wire ? PtyEnd::charTime(bootBaud) : std::chrono::nanoseconds(0));
        std::function<void()> restarted;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Lines are accepted only from here on: frames that come in before the go-ahead is
            // written are logged and otherwise ignored.
            if (next.goAhead && m_phase == Phase::Preparing)
                m_phase = Phase::Lines;
            // Copied here and called after the lock is released, since a handler that asks for
            // image() or restarts() would otherwise deadlock on m_mutex.
            if (next.restart)
                restarted = m_restartHandler;
        }
        if (restarted)
            restarted();
    }
}

void SimBootloader::takeFlashCommand(const QByteArray &frame)
{
    if (!frame.contains("FLASH"))
        return;
    m_flashReceived = true;
    m_phase = Phase::Preparing;
    m_outbox.clear(); // a pending announcement piece is dropped
    // Without a go-ahead the phase stays Preparing, and lines are ignored until the tool closes
    // its port.
    if (m_sendsGoAhead)
        queue(Clock::now() + std::chrono::milliseconds(m_goAheadDelayMs), goAheadByte, true);
}

bool SimBootloader::takeLine(const QByteArray &frame, int *index)
{
    *index = m_receivedLines.size();
    // Nothing clears this list, so the index that faults and the unplug refer to starts at 0 and
    // counts on over later sessions. Called with m_mutex held; true means the line is dealt with,
    // false that the responder has to answer.
    m_receivedLines.append(frame);
    if (*index == m_unplugAtLine) {
        // Only noted here, as the lock is held; pullIfAsked() pulls the cable at the end of the
        // round. The line is recorded but neither judged nor answered.
        m_unplugNow = true;
        return true;
    }
    if (m_responder)
        return false;
    bool endOfFile = false;
    // Judged even when a fault is set for this line: the fault replaces the answer, not what the
    // record does to the image.
    const QByteArray answer = m_bootImage.judge(frame, &endOfFile);
    if (endOfFile)
        m_phase = Phase::Restarted;
    const auto fault = m_lineFaults.constFind(*index);
    if (fault == m_lineFaults.constEnd())
        queue(Clock::now(), answer, false, endOfFile);
    else
        queueChunks(fault.value(), m_chunkGapMs, endOfFile);
    return true;
}

void SimBootloader::handleFrame(const QByteArray &frame)
{
    Received received;
    received.bytes = frame;
    received.endNs = PtyEnd::nsSinceEpoch(Clock::now());
    received.baud = m_end.toolBaud();
    int index = -1;
    LineResponder responder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before the phase is looked at, so receivedLog() also has the ignored frames,
        // while receivedLines() has only those taken as lines.
        m_receivedLog.append(received);
        if (m_phase == Phase::Idle)
            takeFlashCommand(frame);
        // Erasing, or no longer the bootloader: deaf.
        if (m_phase != Phase::Lines || takeLine(frame, &index))
            return;
        responder = m_responder;
    }
    // The responder may take its time or ask for our state: call it unlocked.
    const QList<QByteArray> chunks = responder(index, frame);
    std::lock_guard<std::mutex> lock(m_mutex);
    queueChunks(chunks, m_chunkGapMs, false);
}

// Has the tool opened or closed its end?
void SimBootloader::followToolPort()
{
    const bool open = m_end.toolHoldsPort();
    if (open == m_toolOpen)
        return;
    m_toolOpen = open;
    m_announcedThisOpen = false;
    m_openedAt = Clock::now();
    m_nextAnnouncement = m_openedAt + settleAfterOpen;
    if (open)
        return;
    // The tool let go: a new session starts from the announcement.
    m_frame.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Restarted outlasts the closing of the port; only announce() ends it.
    if (m_phase != Phase::Restarted)
        m_phase = Phase::Idle;
    // A go-ahead left over would reach the next session before its FLASH. Other entries stay,
    // since bytes written while the port is closed wait in the pty.
    m_outbox.erase(
        std::remove_if(m_outbox.begin(), m_outbox.end(), [](const Outgoing &o) { return o.goAhead; }),
        m_outbox.end());
}

SimBootloader::Wants SimBootloader::wantsNow()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Wants wants;
    wants.announce =
        m_announceWhenOpened && m_toolOpen && !m_announcedThisOpen && m_phase != Phase::Restarted;
    wants.repeat = m_announceIntervalMs > 0 && m_toolOpen && m_phase == Phase::Idle;
    wants.line = m_phase == Phase::Lines;
    return wants;
}

// How long to sleep: until the next reply is due, the line is complete or the port state is probed.
SimBootloader::Clock::time_point SimBootloader::wakeUpAt(const Wants &wants, Clock::time_point now)
{
    auto at = now + longestSleep;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_outbox.empty())
            at = std::min(at, m_outbox.front().due);
    }
    if (!m_frame.isEmpty()) {
        // A whole record needs no quiet time and is due as soon as its last byte has crossed the
        // wire.
        const bool whole = wants.line && BootImage::isCompleteHexRecord(m_frame);
        at = std::min(at, whole ? m_wireEnd : std::max(m_lastByte, m_wireEnd) + idleGap);
    }
    if (wants.repeat)
        at = std::min(at, m_nextAnnouncement);
    // No event tells that the port was opened or set raw, so both are polled for in short steps.
    if (!m_toolOpen || wants.announce)
        at = std::min(at, now + closedProbe);
    return at;
}

void SimBootloader::readInput()
{
    char buffer[4096];
    const ssize_t n = ::read(m_end.fd(), buffer, sizeof buffer);
    // EIO: the tool closed its end meanwhile; followToolPort() notices it next round.
    if (n <= 0)
        return;
    m_frame.append(buffer, static_cast<int>(n));
    m_lastByte = Clock::now();
    bool wire = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wire = m_wireTiming;
    }
    // A pty delivers at once; on the wire each byte takes its character time.
    m_wireEnd = wire ? std::max(m_wireEnd, m_lastByte) + PtyEnd::charTime(bootBaud) * n : m_lastByte;
}

bool SimBootloader::frameComplete(bool lineWanted, Clock::time_point now) const
{
    if (m_frame.isEmpty())
        return false;
    if (lineWanted && BootImage::isCompleteHexRecord(m_frame) && now >= m_wireEnd)
        return true;
    // With the last byte read at 10 ms and the wire busy until 12 ms, the frame is complete at 15
    // ms. This also ends broken records, which never count as whole.
    return now >= std::max(m_lastByte, m_wireEnd) + idleGap;
}

void SimBootloader::announceIfDue(const Wants &wants, Clock::time_point now)
{
    // Once per opening. The next periodic announcement moves a full interval on, so the check
    // below does not send a second one in the same round.
    if (wants.announce && now - m_openedAt >= settleAfterOpen && m_end.toolIsRaw()) {
        m_announcedThisOpen = true;
        std::lock_guard<std::mutex> lock(m_mutex);
        queueAnnouncement(now);
        m_nextAnnouncement = now + std::chrono::milliseconds(m_announceIntervalMs);
    }
    if (!wants.repeat || now < m_nextAnnouncement)
        return;
    if (!m_end.toolIsRaw()) {
        m_nextAnnouncement = now + closedProbe; // the tool has not set its port up yet
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // `wants` dates from before the wait, and a FLASH handled in this round may have ended Idle
    // since.
    if (m_phase == Phase::Idle && m_announceIntervalMs > 0)
        queueAnnouncement(now);
    m_nextAnnouncement = now + std::chrono::milliseconds(m_announceIntervalMs);
}

bool SimBootloader::pullIfAsked()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_unplugNow)
            return false;
    }
    // unplug() comes before clearing m_running, so a start() that sees the thread stopped also
    // sees the cable pulled.
    m_end.unplug();
    m_running = false;
    return true;
}

void SimBootloader::run()
{
    while (m_running) {
        followToolPort();
        const Wants wants = wantsNow();
        // The master is watched only while the tool has the port open; otherwise its standing
        // hang-up would end each wait at once.
        const bool readable = m_end.wait(wakeUpAt(wants, Clock::now()), m_toolOpen);
        if (!m_running)
            break;
        if (readable)
            readInput();

        const bool lineWanted = wantsNow().line;
        const auto now = Clock::now();
        if (frameComplete(lineWanted, now)) {
            const QByteArray complete = m_frame;
            m_frame.clear();
            handleFrame(complete);
        }
        announceIfDue(wants, now);
        // Runs after handleFrame(), so an answer due now leaves in the same round, and before
        // pullIfAsked(), so replies already due still go out ahead of the pull.
        sendDue();
        if (pullIfAsked())
            break;
    }
}
