/*
 * Drives the master end of a pty for one owner thread, which sleeps in wait() or sleepUntil() and
 * sends with write(). With the latency model on, outgoing bytes pass through m_latency, and both
 * sleeps shorten themselves to release held bytes when these fall due. writeNow() is the one place
 * that touches the pty with output, and it may hand input to the owner's handler while it waits
 * for room. Other threads change atomic flags and poke the eventfd, so a sleeping wait() works out
 * its deadline anew.
 */
#include "sim/ptyend.h"

#include "sim/ptyspeed.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono;

namespace {

timespec toTimespec(nanoseconds span)
{
    // A deadline already past gives a negative span, which ppoll() refuses with EINVAL; clamped to
    // zero, it polls once and returns.
    span = std::max(span, nanoseconds(0));
    return timespec{time_t(span.count() / 1'000'000'000), long(span.count() % 1'000'000'000)};
}

} // namespace

PtyEnd::PtyEnd(int masterFd) : m_master(masterFd)
{
    // The eventfd counts, so a wake() that comes before wait() is not lost, and several of them
    // are cleared by one read.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PtyEnd::~PtyEnd()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

QString PtyEnd::slaveName() const
{
    char name[128] = {};
    if (m_master < 0 || ::ptsname_r(m_master, name, sizeof name) != 0)
        return QString();
    return QString::fromLocal8Bit(name);
}

void PtyEnd::setNonBlocking()
{
    const int flags = ::fcntl(m_master, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
}

void PtyEnd::setKeepGoing(std::function<bool()> check)
{
    m_keepGoing = std::move(check);
}

void PtyEnd::setKeepWhileClosed(bool on)
{
    m_keepWhileClosed = on;
}

void PtyEnd::setInputHandler(std::function<void()> handler)
{
    m_onInput = std::move(handler);
}

void PtyEnd::wake()
{
    if (m_wakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

PtyEnd::Clock::time_point PtyEnd::earliest(Clock::time_point deadline) const
{
    // With the model switched off, bytes still held from before are due at once, not when their
    // timer would have run out.
    if (const auto due = m_latency.due(m_lowLatency))
        return std::min(deadline, m_latencyModel ? *due : Clock::now());
    return deadline;
}

bool PtyEnd::wait(Clock::time_point deadline, bool watchMaster)
{
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_master, POLLIN, 0}};
    const timespec ts = toTimespec(earliest(deadline) - Clock::now());
    // Passing a count of 1 leaves the master out, and its revents stays 0. After unplug() the
    // descriptor is /dev/null, which polls as readable all the time and would keep the owner
    // spinning.
    const int ready = ::ppoll(fds, watchMaster && !m_pulled ? 2 : 1, &ts, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    }
    releaseDue();
    return ready > 0 && watchMaster && fds[1].revents != 0;
}

void PtyEnd::sleepUntil(Clock::time_point until)
{
    for (;;) {
        const auto next = earliest(until);
        std::this_thread::sleep_until(next);
        releaseDue();
        // `next` may have been the due time of held bytes, so the pause ends only after a sleep
        // that went up to `until` itself.
        if (next >= until)
            return;
    }
}

bool PtyEnd::write(const QByteArray &bytes, nanoseconds perChar)
{
    const bool paced = perChar.count() > 0;
    const int piece = paced ? 1 : 64;
    // Each byte's time counts from `start`, so oversleeping does not add up: at 38400 baud the
    // third byte is due 3 * 260416 ns after it, however late the second one was.
    const auto start = Clock::now();
    for (int done = 0; done < bytes.size(); done += piece) {
        if (!going())
            return false;
        // A byte is in once it has crossed the line.
        if (paced)
            sleepUntil(start + perChar * (done + 1));
        const QByteArray part = bytes.mid(done, piece);
        if (!(m_latencyModel ? hold(part) : writeNow(part)))
            return false;
    }
    return true;
}

bool PtyEnd::hold(const QByteArray &bytes)
{
    const QByteArray packets = m_latency.take(bytes, Clock::now());
    return packets.isEmpty() || writeNow(packets);
}

void PtyEnd::releaseDue()
{
    if (m_latency.isEmpty())
        return;
    // Switched off meanwhile: nothing is held back any more.
    const QByteArray out = m_latencyModel ? m_latency.release(Clock::now(), m_lowLatency) : m_latency.drain();
    // As for bytes written at once: an owner that keeps them while the port is closed leaves them in the pty.
    if (!out.isEmpty() && (m_keepWhileClosed || toolAttached()))
        writeNow(out);
}

bool PtyEnd::writeNow(const QByteArray &bytes)
{
    int done = 0;
    while (done < bytes.size()) {
        if (!going() || m_pulled)
            return false;
        pollfd out{m_master, short(POLLOUT | (m_onInput ? POLLIN : 0)), 0};
        // The 100 ms limit lets the loop ask going() again while the pty is full, so an owner that
        // is being stopped does not hang here.
        const int ready = ::poll(&out, 1, 100);
        if (ready > 0 && (out.revents & POLLIN) && m_onInput)
            m_onInput();
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        // The tool closed its end: the rest is lost, as on a real line, unless the owner leaves its bytes in
        // the pty for the next opening.
        const bool hungUp = ready < 0 || (out.revents & (POLLERR | POLLNVAL | POLLHUP));
        if (hungUp && !m_keepWhileClosed)
            return false;
        if (!hungUp && !(out.revents & POLLOUT))
            continue;
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += int(n);
        else if (n < 0 && errno == EAGAIN)
            std::this_thread::sleep_for(milliseconds(1)); // room promised but not there yet
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

void PtyEnd::setLatencyModel(bool on)
{
    m_latencyModel = on;
    // An owner asleep in wait() must recompute its deadline, since held bytes may now be due
    // earlier.
    wake();
}

void PtyEnd::setLowLatency(bool on)
{
    m_lowLatency = on;
    wake();
}

bool PtyEnd::toolHoldsPort() const
{
    // The descriptor is /dev/null after unplug() and shows no hang-up, so without this check a
    // pulled cable would look like a held port.
    if (m_pulled)
        return false;
    pollfd p{m_master, POLLOUT, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool PtyEnd::toolIsRaw() const
{
    // On a pty master tcgetattr reports the slave's settings; a cooked slave would echo what we send.
    termios tio;
    return !m_pulled && ::tcgetattr(m_master, &tio) == 0 && !(tio.c_lflag & (ICANON | ECHO));
}

bool PtyEnd::toolAttached() const
{
    return toolHoldsPort() && toolIsRaw();
}

int PtyEnd::toolBaud() const
{
    termios tio;
    if (m_pulled || ::tcgetattr(m_master, &tio) != 0)
        return 0;
    return baudOf(cfgetospeed(&tio));
}

void PtyEnd::unplug()
{
    // exchange() lets only the first call replace the descriptor, even when two threads pull at
    // the same time.
    if (m_pulled.exchange(true) || m_master < 0)
        return;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, m_master);
        ::close(null);
    }
}

nanoseconds PtyEnd::charTime(int baud)
{
    // Ten bits of 10^9 ns each, divided by the baud rate: 38400 gives 260416 ns. An unknown rate
    // of 0 gives 0, which write() takes as unpaced.
    return nanoseconds(baud > 0 ? 10'000'000'000LL / baud : 0);
}

qint64 PtyEnd::nsSinceEpoch(Clock::time_point t)
{
    return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}
