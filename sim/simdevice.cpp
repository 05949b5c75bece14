#include "sim/simdevice.h"

#include "sim/linegarble.h"

#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

using namespace std::chrono;

namespace {

using SimFirmware::ack;
using SimFirmware::lineEnd;
using SimFirmware::refused;

// While no one holds the slave open the master reads EIO and polls readable all the time: look again later.
constexpr milliseconds noSlaveRetry(20);
constexpr milliseconds pulseTick(100);
constexpr milliseconds longestSleep(200);
constexpr int maxFrameBytes = 512;

} // namespace

SimDevice::SimDevice(int masterFd, const State &state)
    : m_end(masterFd), m_state(state), m_spy(LineSpyLog::forPty(m_end.slaveName())),
      m_random(std::random_device{}())
{
}

SimDevice::~SimDevice()
{
    stop();
}

void SimDevice::start()
{
    if (m_thread.joinable())
        return;
    m_end.setNonBlocking();
    m_end.setKeepGoing([this] { return m_running.load(); });
    m_end.setInputHandler([this] { readInput(); });
    m_running = true;
    m_thread = std::thread(&SimDevice::run, this);
}

void SimDevice::stop()
{
    m_running = false;
    wake();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unplugRequested && !m_unplugged)
        doUnplug();
}

SimDevice::State SimDevice::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void SimDevice::setState(const State &state)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = state;
    }
    wake();
}

QList<QByteArray> SimDevice::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<QByteArray> result;
    for (const Frame &frame : m_frames)
        result.append(frame.bytes);
    return result;
}

QList<SimDevice::Frame> SimDevice::frameLog() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

void SimDevice::clearFrames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
}

SimDevice::LineSetting SimDevice::toolLineSetting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool fromSpy = false;
    return toolSettingLocked(&fromSpy);
}

QList<SimDevice::LineSetting> SimDevice::lineSettingHistory() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spy.update();
    return m_spy.hasSetting() ? m_spy.history() : m_baudHistory;
}

void SimDevice::setSilent(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = on;
}

void SimDevice::setResponder(Responder responder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

void SimDevice::sendRaw(const QByteArray &bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rawQueue.push_back(bytes);
    }
    wake();
}

void SimDevice::setWireTiming(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wireTiming = on;
}

void SimDevice::setLatencyModel(bool on)
{
    m_end.setLatencyModel(on);
}

void SimDevice::setLowLatency(bool on)
{
    m_end.setLowLatency(on);
}

bool SimDevice::lowLatency() const
{
    return m_end.lowLatency();
}

void SimDevice::setPulseSimulation(bool on)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pulses = on;
    }
    wake();
}

qint64 SimDevice::lastReplyEndNs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastReplyNs;
}

void SimDevice::setFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

SimDevice::Faults SimDevice::faults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

QByteArray SimDevice::shaped(const QByteArray &reply, const QByteArray &frame, const Faults &faults)
{
    QByteArray out = reply;
    if (faults.ackAndRefusal && frame.startsWith("/?!SET") && (out == ack || out == refused))
        out = ack + refused;
    if (faults.valueLineUnterminated && out.startsWith(ack) && out.size() > ack.size() &&
        out.endsWith(lineEnd))
        out.chop(lineEnd.size());
    out.prepend(faults.noise);
    if (faults.echo)
        out.prepend(frame);
    return out;
}

bool SimDevice::isUnplugged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unplugged;
}

void SimDevice::unplug()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_unplugged)
        return;
    if (!m_running || !m_thread.joinable()) {
        doUnplug();
        return;
    }
    // The sim thread may sit in poll() on the fd: let it do the swap between two polls.
    m_unplugRequested = true;
    lock.unlock();
    wake();
    lock.lock();
    m_unplugDone.wait(lock, [this] { return m_unplugged || !m_running; });
}

nanoseconds SimDevice::idleGap(int baud)
{
    const nanoseconds floor = milliseconds(5);
    return std::max(floor, PtyEnd::charTime(baud) * 7 / 2);
}

void SimDevice::wake()
{
    m_end.wake();
}

// Mutex held. The master end only knows the baud rate; the spy knows what the tool asked for.
SimDevice::LineSetting SimDevice::toolSettingLocked(bool *fromSpy) const
{
    m_spy.update();
    if (m_spy.hasSetting()) {
        *fromSpy = true;
        return m_spy.current();
    }
    *fromSpy = false;
    if (m_unplugged)
        return LineSetting();
    const LineSetting seen{m_end.toolBaud(), 8, 'N'};
    if (m_baudHistory.isEmpty() || m_baudHistory.last() != seen)
        m_baudHistory.append(seen);
    return seen;
}

void SimDevice::doUnplug()
{
    m_end.unplug();
    m_unplugged = true;
    m_unplugDone.notify_all();
}

void SimDevice::run()
{
    const auto now = Clock::now();
    m_retryAt = now;
    m_lastPulseTick = now;
    m_pulseModel.restart();
    m_telegramProtocol = -1;

    while (m_running) {
        const Pass pass = beginPass();
        const int deviceBaud = lineSettingOf(pass.protocol).baud;
        const bool watchMaster = pass.usable && Clock::now() >= m_retryAt;
        const bool readable = m_end.wait(nextDeadline(pass, Clock::now()), watchMaster);
        if (!m_running)
            break;
        if (readable)
            readInput();
        sendQueued(deviceBaud, pass.wire);
        if (!m_pending.isEmpty() && Clock::now() >= frameEnd(deviceBaud, pass.wire))
            finishFrame();
        telegramTick(Clock::now());
        tickPulses(Clock::now());
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unplugRequested && !m_unplugged)
        doUnplug();
    m_unplugDone.notify_all();
}

SimDevice::Pass SimDevice::beginPass()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unplugRequested && !m_unplugged)
        doUnplug();
    return Pass{!m_unplugged, m_pulses, m_wireTiming, m_state.protocol};
}

SimDevice::Clock::time_point SimDevice::frameEnd(int baud, bool wire) const
{
    auto end = m_lastByteAt + idleGap(baud);
    if (wire) // the last byte cannot be in before the whole frame has crossed the line
        end = std::max<Clock::time_point>(end, m_firstByteAt + PtyEnd::charTime(baud) * m_pending.size() +
                                                   idleGap(baud));
    return end;
}

// Sleep until the earliest thing to do, or until woken.
SimDevice::Clock::time_point SimDevice::nextDeadline(const Pass &pass, Clock::time_point now) const
{
    auto deadline = now + longestSleep;
    if (!m_pending.isEmpty())
        deadline = std::min(deadline, frameEnd(lineSettingOf(pass.protocol).baud, pass.wire));
    if (pass.protocol == 2 && m_telegramProtocol == 2)
        deadline = std::min(deadline, m_nextTelegramAt);
    if (pass.pulses)
        deadline = std::min(deadline, m_lastPulseTick + pulseTick);
    if (pass.usable && now < m_retryAt)
        deadline = std::min(deadline, m_retryAt);
    return deadline;
}

void SimDevice::sendQueued(int baud, bool wire)
{
    std::deque<QByteArray> raw;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        raw.swap(m_rawQueue);
    }
    for (const QByteArray &bytes : raw) {
        if (toolAttached())
            writeOut(bytes, baud, wire);
    }
}

void SimDevice::readInput()
{
    char buffer[256];
    const ssize_t n = ::read(m_end.fd(), buffer, sizeof buffer);
    const auto now = Clock::now();
    if (n > 0) {
        if (m_pending.isEmpty())
            m_firstByteAt = now;
        m_pending.append(buffer, int(n));
        m_lastByteAt = now;
        // A babbling line: cut it rather than grow without end (not while a reply is going out).
        if (m_pending.size() >= maxFrameBytes && !m_writing)
            finishFrame();
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // EIO (or a hang-up): the tool has not opened the port or has closed it. What it sent before still
    // reached the device (its answer goes nowhere); once the reply under way is out, frame it.
    if (!m_pending.isEmpty() && !m_writing)
        finishFrame();
    m_retryAt = now + noSlaveRetry;
}

void SimDevice::finishFrame()
{
    Frame record;
    record.bytes = m_pending;
    m_pending.clear();
    record.endNs = PtyEnd::nsSinceEpoch(Clock::now());

    bool wire = false;
    const Reply reply = replyTo(record);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.append(record);
        if (m_faults.unplugAfterFrames > 0 && m_frames.size() >= m_faults.unplugAfterFrames && !m_unplugged) {
            doUnplug();
            return;
        }
        wire = m_wireTiming;
    }
    if (!record.answered)
        return;
    sendReply(reply, lineSettingOf(record.protocol).baud, wire);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastReplyNs = PtyEnd::nsSinceEpoch(Clock::now());
    // A new protocol takes effect once its acknowledgement has gone out on the old one.
    if (reply.newProtocol >= 0)
        m_state.protocol = reply.newProtocol;
}

// Fills in the record's setting, protocol and whether it is answered.
SimDevice::Reply SimDevice::replyTo(Frame &record)
{
    Responder custom;
    bool quiet = false;
    bool fromSpy = false;
    LineSetting device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        custom = m_responder;
        quiet = m_silent;
        record.toolSetting = toolSettingLocked(&fromSpy);
        record.protocol = m_state.protocol;
        device = lineSettingOf(m_state.protocol);
    }

    Reply reply;
    if (!quiet && custom)
        reply.bytes = custom(record.bytes); // the responder may take its time: called unlocked
    if (!quiet && !reply.bytes) {
        // On another line setting the device's UART gets only garbage: no answer.
        const bool understood = fromSpy ? record.toolSetting == device
                                        : (device.baud > 0 && record.toolSetting.baud == device.baud);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (understood)
            reply.bytes = SimFirmware::answer(m_state, record.bytes, &reply.newProtocol);
        if (reply.bytes) {
            reply.shaping = m_faults;
            reply.bytes = shaped(*reply.bytes, record.bytes, reply.shaping);
        }
    }
    record.answered = reply.bytes && !reply.bytes->isEmpty();
    return reply;
}

void SimDevice::sendReply(const Reply &reply, int baud, bool wire)
{
    const Faults &shaping = reply.shaping;
    const QByteArray &bytes = *reply.bytes;
    if (shaping.firstByteDelayMs > 0)
        m_end.sleepFor(milliseconds(shaping.firstByteDelayMs));
    if (shaping.chunkBytes > 0) {
        for (int at = 0; at < bytes.size(); at += shaping.chunkBytes) {
            if (at > 0)
                m_end.sleepFor(milliseconds(shaping.chunkGapMs));
            writeOut(bytes.mid(at, shaping.chunkBytes), baud, wire);
        }
    } else {
        writeOut(bytes, baud, wire);
    }
    if (shaping.repeatAfterMs > 0) {
        // The second copy arrives after the tool's exchange has long been complete.
        m_end.sleepFor(milliseconds(shaping.repeatAfterMs));
        writeOut(bytes, baud, wire);
    }
}

// The spy tells when the tool puts its tty into low-latency mode or back; the adapter's timer follows (a
// setLowLatency() of the test stands until the tool changes the flag).
void SimDevice::followToolFlags()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spy.takeFlagsChange())
        m_end.setLowLatency(m_spy.lowLatency());
}

bool SimDevice::writeOut(const QByteArray &bytes, int baud, bool wire)
{
    followToolFlags();
    // What the tool sends meanwhile is taken in, and framed once the reply is out.
    m_writing = true;
    const auto notWriting = qScopeGuard([this] { m_writing = false; });
    return m_end.write(bytes, wire ? PtyEnd::charTime(baud) : nanoseconds(0));
}

// Someone holds the slave open and has made it raw: bytes written now reach a program, not a cooked tty
// that would echo them back.
bool SimDevice::toolAttached() const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_unplugged)
            return false;
    }
    return m_end.toolAttached();
}

// Protocol 2 pushes a telegram every 4-5 s, counted from the moment it entered protocol 2.
void SimDevice::telegramTick(Clock::time_point now)
{
    std::uniform_int_distribution<int> telegramGap(4000, 5000);
    int protocol = 0;
    bool quiet = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        protocol = m_state.protocol;
        quiet = m_silent;
    }
    if (protocol != 2) {
        m_telegramProtocol = protocol;
    } else if (m_telegramProtocol != 2) {
        m_telegramProtocol = 2;
        m_nextTelegramAt = now + milliseconds(telegramGap(m_random));
    } else if (now >= m_nextTelegramAt) {
        if (!quiet)
            pushTelegram();
        m_nextTelegramAt = Clock::now() + milliseconds(telegramGap(m_random));
    }
}

void SimDevice::pushTelegram()
{
    State snapshot;
    LineSetting tool;
    bool fromSpy = false;
    bool wire = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        snapshot = m_state;
        tool = toolSettingLocked(&fromSpy);
        wire = m_wireTiming;
    }
    if (!toolAttached())
        return;
    const LineSetting device = lineSettingOf(snapshot.protocol);
    QByteArray bytes = SimFirmware::telegram(snapshot);
    const bool same = fromSpy ? tool == device : tool.baud == device.baud;
    if (!same)
        bytes = garbledOnLine(bytes, device, tool);
    writeOut(bytes, device.baud, wire);
}

void SimDevice::tickPulses(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pulses) {
        m_lastPulseTick = now;
        m_pulseModel.restart();
        return;
    }
    if (now - m_lastPulseTick < pulseTick)
        return;
    const double dt = duration<double>(now - m_lastPulseTick).count();
    m_lastPulseTick = now;
    m_pulseModel.step(m_state, dt);
}
