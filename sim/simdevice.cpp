#include "sim/simdevice.h"

#include "sim/ptyspeed.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono;

namespace {

const QByteArray ack("ACK\r\n");
const QByteArray refused("VALUE_NOT_VALID");
const QByteArray lineEnd("\r\n");

// While no one holds the slave open the master reads EIO and polls readable all the time: look again later.
constexpr milliseconds noSlaveRetry(20);
constexpr milliseconds pulseTick(100);
constexpr int maxFrameBytes = 512;

qint64 nsSinceEpoch(steady_clock::time_point t)
{
    return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Every line setting has ten bits per character (start, 7 data + parity or 8 data, stop).
nanoseconds charTime(int baud)
{
    return nanoseconds(baud > 0 ? 10'000'000'000LL / baud : 0);
}

// A plain decimal integer: digits only, no sign, no blanks, no junk.
bool parseInteger(const QByteArray &text, int *value)
{
    if (text.isEmpty() || text.size() > 9)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    *value = text.toInt();
    return true;
}

// A meter reading: digits, optionally a point and one to four decimals, at most 9999999.9999.
bool parseReading(const QByteArray &text, double *value)
{
    const int point = text.indexOf('.');
    const QByteArray whole = point < 0 ? text : text.left(point);
    const QByteArray decimals = point < 0 ? QByteArray() : text.mid(point + 1);
    if (whole.isEmpty() || whole.size() > 20 || (point >= 0 && (decimals.isEmpty() || decimals.size() > 4)))
        return false;
    for (char c : whole + decimals) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || v > 9999999.9999)
        return false;
    *value = v;
    return true;
}

bool validImpulses(int v)
{
    return v == 10 || (v >= 100 && v <= 1000 && v % 100 == 0);
}

int parityBit(unsigned char c, char parity)
{
    int ones = 0;
    for (int bit = 0; bit < 7; ++bit)
        ones += (c >> bit) & 1;
    return parity == 'O' ? !(ones & 1) : (ones & 1);
}

} // namespace

SimDevice::SimDevice(int masterFd) : SimDevice(masterFd, State()) {}

SimDevice::SimDevice(int masterFd, const State &state) : fd(masterFd), st(state), rng(std::random_device{}())
{
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    char name[128] = {};
    const QString pts = (masterFd >= 0 && ::ptsname_r(masterFd, name, sizeof name) == 0)
                            ? QString::fromLocal8Bit(name)
                            : QString();
    spy.attach(pts.isEmpty() ? QString() : qEnvironmentVariable("VELTRANA_LINESPY_LOG"), pts);
}

SimDevice::~SimDevice()
{
    stop();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void SimDevice::start()
{
    if (thread.joinable())
        return;
    // POLLOUT on a pty master only promises some room: a blocking write of a whole piece could still hang
    // the thread (and stop()) when the tool stops reading.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    running = true;
    thread = std::thread(&SimDevice::run, this);
}

void SimDevice::stop()
{
    running = false;
    wake();
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    if (unplugRequested && !unplugged)
        doUnplug();
}

SimDevice::State SimDevice::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return st;
}

void SimDevice::setState(const State &state)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        st = state;
    }
    wake();
}

QList<QByteArray> SimDevice::frames() const
{
    std::lock_guard<std::mutex> lock(mutex);
    QList<QByteArray> result;
    for (const Frame &frame : frameList)
        result.append(frame.bytes);
    return result;
}

QList<SimDevice::Frame> SimDevice::frameLog() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return frameList;
}

void SimDevice::clearFrames()
{
    std::lock_guard<std::mutex> lock(mutex);
    frameList.clear();
}

SimDevice::LineSetting SimDevice::toolLineSetting() const
{
    std::lock_guard<std::mutex> lock(mutex);
    bool fromSpy = false;
    return toolSettingLocked(&fromSpy);
}

QList<SimDevice::LineSetting> SimDevice::lineSettingHistory() const
{
    std::lock_guard<std::mutex> lock(mutex);
    spy.update();
    if (!spy.hasSetting())
        return baudHistory;
    QList<LineSetting> result;
    const auto settings = spy.history();
    for (const LineSpyLog::Setting &s : settings)
        result.append(LineSetting{s.baud, s.dataBits, s.parity});
    return result;
}

void SimDevice::setSilent(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    silent = on;
}

void SimDevice::setResponder(Responder r)
{
    std::lock_guard<std::mutex> lock(mutex);
    responder = std::move(r);
}

void SimDevice::sendRaw(const QByteArray &bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        rawQueue.push_back(bytes);
    }
    wake();
}

void SimDevice::setWireTiming(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    wireTiming = on;
}

void SimDevice::setPulseSimulation(bool on)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        pulses = on;
    }
    wake();
}

qint64 SimDevice::lastReplyEndNs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastReplyNs;
}

void SimDevice::setFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> lock(mutex);
    faultSet = faults;
}

SimDevice::Faults SimDevice::faults() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return faultSet;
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
    std::lock_guard<std::mutex> lock(mutex);
    return unplugged;
}

void SimDevice::unplug()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (unplugged)
        return;
    if (!running || !thread.joinable()) {
        doUnplug();
        return;
    }
    // The sim thread may sit in poll() on the fd: let it do the swap between two polls.
    unplugRequested = true;
    lock.unlock();
    wake();
    lock.lock();
    unplugDone.wait(lock, [this] { return unplugged || !running; });
}

SimDevice::LineSetting SimDevice::lineSettingOf(int protocol)
{
    switch (protocol) {
    case 0:
        return LineSetting{300, 7, 'E'};
    case 1:
        return LineSetting{9600, 7, 'E'};
    case 2:
        return LineSetting{9600, 8, 'N'};
    default:
        return LineSetting{0, 8, 'N'}; // no such protocol: the device listens on nothing
    }
}

nanoseconds SimDevice::idleGap(int baud)
{
    const nanoseconds floor = milliseconds(5);
    return std::max(floor, charTime(baud) * 7 / 2);
}

QByteArray SimDevice::telegram(const State &state)
{
    QByteArray t("/TNV5Veltrana\r\n\r\n");
    t += QString::asprintf("3.0.0(%012.4f*m3)\r\n", state.meterReading).toLatin1();
    t += QString::asprintf("1.7.0(%08.3f*m3/h)\r\n", state.flow).toLatin1();
    t += "!\r\n";
    return t;
}

void SimDevice::wake()
{
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    const ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
}

// Mutex held. The master end only knows the baud rate; the spy knows what the tool asked for.
SimDevice::LineSetting SimDevice::toolSettingLocked(bool *fromSpy) const
{
    spy.update();
    if (spy.hasSetting()) {
        *fromSpy = true;
        const LineSpyLog::Setting s = spy.current();
        return LineSetting{s.baud, s.dataBits, s.parity};
    }
    *fromSpy = false;
    termios tio;
    if (unplugged || ::tcgetattr(fd, &tio) != 0)
        return LineSetting();
    const LineSetting seen{baudOf(cfgetospeed(&tio)), 8, 'N'};
    if (baudHistory.isEmpty() || baudHistory.last() != seen)
        baudHistory.append(seen);
    return seen;
}

void SimDevice::doUnplug()
{
    // Put /dev/null in the master's place: the pty's last master reference goes (the tool sees the hang-up),
    // while the descriptor number stays valid for its owner, who closes it later.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
    }
    unplugged = true;
    unplugDone.notify_all();
}

void SimDevice::run()
{
    auto now = Clock::now();
    retryAt = now;
    lastPulseTick = now;
    keepTargetUntil = now + seconds(5);
    telegramProtocol = -1;

    while (running) {
        bool usable = false;
        bool pulsesOn = false;
        int protocol = 0;
        bool wire = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (unplugRequested && !unplugged)
                doUnplug();
            usable = !unplugged;
            pulsesOn = pulses;
            protocol = st.protocol;
            wire = wireTiming;
        }
        const int deviceBaud = lineSettingOf(protocol).baud;
        now = Clock::now();

        // Sleep until the earliest thing to do, or until woken.
        auto deadline = now + milliseconds(200);
        const auto frameEnd = [&] {
            auto end = lastByteAt + idleGap(deviceBaud);
            if (wire) // the last byte cannot be in before the whole frame has crossed the line
                end =
                    std::max(end, firstByteAt + charTime(deviceBaud) * pending.size() + idleGap(deviceBaud));
            return end;
        };
        if (!pending.isEmpty())
            deadline = std::min(deadline, frameEnd());
        if (protocol == 2 && telegramProtocol == 2)
            deadline = std::min(deadline, nextTelegramAt);
        if (pulsesOn)
            deadline = std::min(deadline, lastPulseTick + pulseTick);
        const bool watchMaster = usable && now >= retryAt;
        if (usable && !watchMaster)
            deadline = std::min(deadline, retryAt);

        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        const auto wait = std::max(nanoseconds(0), duration_cast<nanoseconds>(deadline - now));
        timespec ts{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
        const int ready = ::ppoll(fds, watchMaster ? 2 : 1, &ts, nullptr);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            const ssize_t n = ::read(wakeFd, &count, sizeof count);
            (void)n;
        }
        if (!running)
            break;
        if (ready > 0 && watchMaster && fds[1].revents)
            readInput();

        std::deque<QByteArray> raw;
        {
            std::lock_guard<std::mutex> lock(mutex);
            raw.swap(rawQueue);
        }
        for (const QByteArray &bytes : raw) {
            if (toolAttached())
                writeOut(bytes, deviceBaud, wire);
        }

        now = Clock::now();
        if (!pending.isEmpty() && now >= frameEnd())
            finishFrame();

        // Protocol 2 pushes a telegram every 4-5 s, counted from the moment it entered protocol 2.
        std::uniform_int_distribution<int> telegramGap(4000, 5000);
        {
            std::unique_lock<std::mutex> lock(mutex);
            protocol = st.protocol;
            const bool quiet = silent;
            lock.unlock();
            if (protocol != 2) {
                telegramProtocol = protocol;
            } else if (telegramProtocol != 2) {
                telegramProtocol = 2;
                nextTelegramAt = now + milliseconds(telegramGap(rng));
            } else if (now >= nextTelegramAt) {
                if (!quiet)
                    pushTelegram();
                nextTelegramAt = Clock::now() + milliseconds(telegramGap(rng));
            }
        }
        tickPulses(Clock::now());
    }

    std::lock_guard<std::mutex> lock(mutex);
    if (unplugRequested && !unplugged)
        doUnplug();
    unplugDone.notify_all();
}

void SimDevice::readInput()
{
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const auto now = Clock::now();
    if (n > 0) {
        if (pending.isEmpty())
            firstByteAt = now;
        pending.append(buffer, int(n));
        lastByteAt = now;
        // A babbling line: cut it rather than grow without end (not while a reply is going out).
        if (pending.size() >= maxFrameBytes && !writing)
            finishFrame();
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // EIO (or a hang-up): the tool has not opened the port or has closed it. What it sent before still
    // reached the device (its answer goes nowhere); once the reply under way is out, frame it.
    if (!pending.isEmpty() && !writing)
        finishFrame();
    retryAt = now + noSlaveRetry;
}

void SimDevice::finishFrame()
{
    Frame record;
    record.bytes = pending;
    pending.clear();
    record.endNs = nsSinceEpoch(Clock::now());

    Responder custom;
    bool quiet = false;
    bool fromSpy = false;
    LineSetting device;
    bool wire = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        custom = responder;
        quiet = silent;
        record.toolSetting = toolSettingLocked(&fromSpy);
        record.protocol = st.protocol;
        device = lineSettingOf(st.protocol);
        wire = wireTiming;
    }

    std::optional<QByteArray> reply;
    int newProtocol = -1;
    Faults shaping;
    if (!quiet) {
        if (custom)
            reply = custom(record.bytes);
        if (!reply) {
            // On another line setting the device's UART gets only garbage: no answer.
            const bool understood = fromSpy ? record.toolSetting == device
                                            : (device.baud > 0 && record.toolSetting.baud == device.baud);
            std::lock_guard<std::mutex> lock(mutex);
            if (understood)
                reply = answer(st, record.bytes, &newProtocol);
            if (reply) {
                shaping = faultSet;
                reply = shaped(*reply, record.bytes, shaping);
            }
        }
    }
    record.answered = reply && !reply->isEmpty();
    {
        std::lock_guard<std::mutex> lock(mutex);
        frameList.append(record);
        if (faultSet.unplugAfterFrames > 0 && frameList.size() >= faultSet.unplugAfterFrames && !unplugged) {
            doUnplug();
            return;
        }
    }
    if (!record.answered)
        return;

    if (shaping.firstByteDelayMs > 0)
        std::this_thread::sleep_for(milliseconds(shaping.firstByteDelayMs));
    if (shaping.chunkBytes > 0) {
        for (int at = 0; at < reply->size(); at += shaping.chunkBytes) {
            if (at > 0)
                std::this_thread::sleep_for(milliseconds(shaping.chunkGapMs));
            writeOut(reply->mid(at, shaping.chunkBytes), device.baud, wire);
        }
    } else {
        writeOut(*reply, device.baud, wire);
    }
    if (shaping.repeatAfterMs > 0) {
        // The second copy arrives after the tool's exchange has long been complete.
        std::this_thread::sleep_for(milliseconds(shaping.repeatAfterMs));
        writeOut(*reply, device.baud, wire);
    }
    std::lock_guard<std::mutex> lock(mutex);
    lastReplyNs = nsSinceEpoch(Clock::now());
    // A new protocol takes effect once its acknowledgement has gone out on the old one.
    if (newProtocol >= 0)
        st.protocol = newProtocol;
}

std::optional<QByteArray> SimDevice::answer(State &state, const QByteArray &frame, int *newProtocol)
{
    if (frame == "/?!VERSION")
        return ack + state.version + lineEnd;
    if (!frame.startsWith("/?!"))
        return std::nullopt;
    const QByteArray body = frame.mid(3);
    const bool radio = state.variant != Variant::Basic;
    auto isRadio = [](const QByteArray &word) {
        return word == "DEVADDR" || word == "WIFICHANNEL" || word == "WIFITXPOWER" || word == "WIFIGAIN";
    };

    if (body.startsWith("SET")) {
        const int bang = body.indexOf('!');
        if (bang < 0)
            return std::nullopt;
        const QByteArray word = body.mid(3, bang - 3);
        const QByteArray value = body.mid(bang + 1);
        int number = 0;
        if (word == "METERPROTOCOL") {
            if (!parseInteger(value, &number) || number > 2)
                return refused;
            *newProtocol = number;
            return ack;
        }
        if (word == "300IMP") {
            if (!parseInteger(value, &number) || !validImpulses(number))
                return refused;
            state.impulses = number;
            return ack;
        }
        if (word == "300CNT") {
            double reading = 0;
            if (!parseReading(value, &reading))
                return refused;
            state.meterReading = reading;
            return ack;
        }
        if (word == "170POW" || word == "VERSION")
            return refused; // known, but not writable
        if (!isRadio(word))
            return std::nullopt;
        if (!radio || !parseInteger(value, &number))
            return refused;
        if (word == "DEVADDR" && number >= 1 && number <= 255)
            state.address = number;
        else if (word == "WIFICHANNEL" && number >= 1 && number <= 9)
            state.channel = number;
        else if (word == "WIFITXPOWER" && number <= 3)
            state.txPower = number;
        else if (word == "WIFIGAIN" && number <= 1)
            state.gain = number;
        else
            return refused;
        return ack;
    }

    // "/?!" alone has no word to read.
    if (body.isEmpty() || body.indexOf('!') != body.size() - 1)
        return std::nullopt;
    const QByteArray word = body.chopped(1);
    QByteArray value;
    if (word == "METERPROTOCOL")
        value = QByteArray::number(state.protocol);
    else if (word == "300IMP")
        value = QByteArray::number(state.impulses);
    else if (word == "300CNT")
        value = QByteArray::number(state.meterReading, 'f', 4);
    else if (word == "170POW")
        value = QByteArray::number(state.flow, 'f', 2);
    else if (isRadio(word) && !radio)
        return std::nullopt; // no radio fitted: the basic firmware does not know these words
    else if (word == "DEVADDR")
        value = QByteArray::number(state.address);
    else if (word == "WIFICHANNEL")
        value = QByteArray::number(state.channel);
    else if (word == "WIFITXPOWER")
        value = QByteArray::number(state.txPower);
    else if (word == "WIFIGAIN")
        value = QByteArray::number(state.gain);
    else
        return std::nullopt;
    return ack + value + lineEnd;
}

// What a UART set to `tool` makes of characters sent on `device`: parity and framing errors read as NUL, the
// way Qt configures the port (INPCK without IGNPAR/PARMRK).
QByteArray SimDevice::garbled(const QByteArray &bytes, const LineSetting &device,
                              const LineSetting &tool) const
{
    QByteArray out;
    if (tool.baud <= 0 || device.baud <= 0)
        return out;
    if (tool.baud == device.baud) {
        for (char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
            if (device.dataBits == 7 && tool.dataBits == 8) {
                out.append(char((c & 0x7f) | (parityBit(c, device.parity) << 7)));
            } else if (device.dataBits == 8 && tool.dataBits == 7) {
                const int sentAsParity = (c >> 7) & 1;
                out.append(sentAsParity == parityBit(c, tool.parity) ? char(c & 0x7f) : '\0');
            } else if (device.parity != tool.parity && tool.parity != 'N') {
                out.append(parityBit(c, device.parity) == parityBit(c, tool.parity) ? char(c & 0x7f) : '\0');
            } else {
                out.append(char(c & 0x7f));
            }
        }
        return out;
    }
    if (tool.baud < device.baud) // many fast characters blur into one broken slow one
        return QByteArray(std::max(1, int(qint64(bytes.size()) * tool.baud / device.baud)), '\0');
    return QByteArray(bytes.size(), '\0'); // each slow start bit reads as a NUL with a framing error
}

bool SimDevice::writeOut(const QByteArray &bytes, int baud, bool wire)
{
    writing = true;
    const auto notWriting = qScopeGuard([this] { writing = false; });
    const nanoseconds perChar = wire ? charTime(baud) : nanoseconds(0);
    const int chunk = perChar.count() > 0 ? 1 : 64;
    auto due = Clock::now();
    int done = 0;
    while (done < bytes.size()) {
        if (!running)
            return false;
        if (perChar.count() > 0) {
            std::this_thread::sleep_until(due);
            due += perChar;
        }
        // Small pieces after POLLOUT, on a non-blocking fd: a full pty must not hang the thread (and stop()).
        // A UART is full duplex: what the tool sends meanwhile is taken in, and framed once the reply is out.
        pollfd out{fd, POLLOUT | POLLIN, 0};
        const int ready = ::poll(&out, 1, 100);
        if (ready > 0 && (out.revents & POLLIN))
            readInput();
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        // The tool closed its end: the rest is lost, as on a real line.
        if (ready < 0 || (out.revents & (POLLERR | POLLNVAL | POLLHUP)))
            return false;
        if (!(out.revents & POLLOUT))
            continue;
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(std::min(chunk, bytes.size() - done)));
        if (n > 0)
            done += int(n);
        else if (n < 0 && errno == EAGAIN)
            std::this_thread::sleep_for(milliseconds(1)); // room promised but not there yet
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// Someone holds the slave open and has made it raw: bytes written now reach a program, not a cooked tty
// that would echo them back.
bool SimDevice::toolAttached() const
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (unplugged)
            return false;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return false;
    termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    return !(tio.c_lflag & (ICANON | ECHO));
}

void SimDevice::pushTelegram()
{
    State snapshot;
    LineSetting tool;
    bool fromSpy = false;
    bool wire = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        snapshot = st;
        tool = toolSettingLocked(&fromSpy);
        wire = wireTiming;
    }
    if (!toolAttached())
        return;
    const LineSetting device = lineSettingOf(snapshot.protocol);
    QByteArray bytes = telegram(snapshot);
    const bool same = fromSpy ? tool == device : tool.baud == device.baud;
    if (!same)
        bytes = garbled(bytes, device, tool);
    writeOut(bytes, device.baud, wire);
}

void SimDevice::tickPulses(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!pulses) {
        // Switched on, the simulation always starts with gas flowing towards the first target.
        lastPulseTick = now;
        flowTarget = 1.0;
        keepTargetUntil = now + seconds(5);
        return;
    }
    if (now - lastPulseTick < pulseTick)
        return;
    const double dt = duration<double>(now - lastPulseTick).count();
    lastPulseTick = now;

    // Gas use comes and goes: now and then a new flow to drift towards, sometimes none at all.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (now >= keepTargetUntil && unit(rng) < dt / 20.0)
        flowTarget = unit(rng) < 0.2 ? 0.0 : 0.2 + 3.8 * unit(rng);
    st.flow += (flowTarget - st.flow) * std::min(1.0, dt / 5.0);
    if (st.flow < 0.005)
        st.flow = 0.0;

    const int impulses = st.impulses > 0 ? st.impulses : 100;
    pulseFraction += st.flow * dt / 3600.0 * impulses;
    const double whole = std::floor(pulseFraction);
    pulseFraction -= whole;
    st.meterReading = std::min(9999999.9999, st.meterReading + whole / impulses);
}
