/*
 * Runs a mosquitto process on loopback ports and, on request, a relay thread in front of it.
 * start() chooses the ports and keeps them in the object, launch() writes the configuration,
 * spawns the process and watches its log and port until it is ready. Only a launch that reports a
 * taken port is tried again with new numbers. The relay copies bytes in one poll loop and shares
 * two atomic flags and the broker port with the owning object. start() has to set that port before
 * a client reaches the relay, because each accepted client is connected to it at once.
 */
#include "mqttbroker.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port of 127.0.0.1 the system had free a moment ago.
int unusedPort()
{
    // The temporary holds the port only until this statement ends, so another program can take the
    // number before the caller binds it. 0 means none could be bound.
    return ClosedPort().port();
}

bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

MqttBroker::MqttBroker(const QString &folder) : m_folder(folder) {}

MqttBroker::~MqttBroker()
{
    // The flag comes before the join, or the relay loop would never end. The join is needed
    // because destroying a joinable std::thread terminates the program.
    m_relayStop = true;
    if (m_relay.joinable())
        m_relay.join();
    stop();
}

int MqttBroker::startDroppingRelay(qint64 cutAfterBytes)
{
    // The port stays zero in the cleared address, so bind() lets the system choose and
    // getsockname() reads the number back. Listening begins before the thread does, so clients can
    // connect as soon as this returns.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(listener);
        return 0;
    }
    // The thread takes over the listener and closes it when it ends. One call per object:
    // assigning to a thread that is still joinable terminates the program.
    m_relay = std::thread([this, listener, cutAfterBytes] { relay(listener, cutAfterBytes); });
    return ntohs(address.sin_port);
}

// Pairs of client and broker sockets, served by poll() until the broker object goes.
void MqttBroker::relay(int listener, qint64 cutAfterBytes)
{
    struct Pair
    {
        int client;
        int broker;
        bool cutting;
        // Counts client-to-broker bytes only; replies do not bring the cut nearer.
        qint64 sent;
    };
    std::vector<Pair> pairs;
    bool cutOnce = true;
    char buffer[4096];
    while (!m_relayStop) {
        // Rebuilt each round because pairs come and go: the listener is entry 0, pair i has its
        // client at 1 + 2i and its broker at 2 + 2i, so pair 1 uses entries 3 and 4.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Pair &pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.broker, POLLIN, 0});
        }
        // The 100 ms limit lets an idle relay notice the stop flag.
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        const size_t polled = pairs.size(); // a pair accepted below has no entry in fds yet
        if (fds[0].revents & POLLIN) {
            const int client = ::accept(listener, nullptr, nullptr);
            const int broker = client >= 0 ? connectTo(m_port) : -1;
            if (broker >= 0) {
                // Only a client that got its broker connection uses up the cut; after a failed
                // one, the next is still cut.
                pairs.push_back({client, broker, cutOnce, 0});
                cutOnce = false;
            } else if (client >= 0) {
                ::close(client);
            }
        }
        std::vector<Pair> kept;
        for (size_t i = 0; i < pairs.size(); ++i) {
            Pair pair = pairs[i];
            bool open = true;
            for (int side = 0; side < 2 && open && i < polled; ++side) {
                // poll() also reports hang-ups and errors that were not asked for; the read below
                // then turns them into a close of both ends.
                const short events = fds[1 + 2 * i + side].revents;
                if (!events)
                    continue;
                const int from = side == 0 ? pair.client : pair.broker;
                const int to = side == 0 ? pair.broker : pair.client;
                ssize_t got = ::read(from, buffer, sizeof buffer);
                if (got <= 0) {
                    open = false;
                    break;
                }
                // With a cut at 100, 90 bytes sent and 30 just read, 10 are forwarded and the pair
                // closes. Reaching the limit exactly cuts too.
                if (side == 0 && pair.cutting && pair.sent + got >= cutAfterBytes) {
                    // Forward up to the cut, then both ends go: the client's last packet is half sent.
                    got = ssize_t(cutAfterBytes - pair.sent);
                    open = false;
                    m_relayCut = true;
                }
                if (side == 0)
                    pair.sent += got;
                // A cut at 0 leaves nothing to forward, hence the check. A short write ends the
                // pair, since the rest of the buffer is not kept.
                if (got > 0 && ::write(to, buffer, size_t(got)) != got)
                    open = false;
            }
            if (open) {
                kept.push_back(pair);
            } else {
                ::close(pair.client);
                ::close(pair.broker);
            }
        }
        pairs = kept;
    }
    for (const Pair &pair : pairs) {
        ::close(pair.client);
        ::close(pair.broker);
    }
    ::close(listener);
}

bool MqttBroker::start(const QStringList &secondListener)
{
    // An empty argument keeps the listener settings of an earlier start.
    if (!secondListener.isEmpty())
        m_second = secondListener;
    if (m_port != 0)
        return launch() == Launch::Running;
    for (int attempt = 0; attempt < 20; ++attempt) {
        m_port = unusedPort();
        m_secondPort = 0;
        // Nothing holds m_port at this point, so the system may hand out the same number again;
        // the two listeners need different ones.
        while (!m_second.isEmpty() && (m_secondPort == 0 || m_secondPort == m_port))
            m_secondPort = unusedPort();
        const Launch launched = launch();
        if (launched != Launch::PortTaken)
            return launched == Launch::Running;
    }
    return false;
}

MqttBroker::Launch MqttBroker::launch()
{
    QFile config(m_folder + QStringLiteral("/mosquitto.conf"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return Launch::Failed;
    // The first listener is open to anyone (the test's subscriber); the second brings its own rules.
    QStringList lines{QStringLiteral("per_listener_settings true"), QStringLiteral("persistence true"),
                      QStringLiteral("persistence_location %1/").arg(m_folder),
                      QStringLiteral("log_dest file %1/mosquitto.log").arg(m_folder),
                      QStringLiteral("log_type all")};
    // Run as root (a CI container) it would switch to the mosquitto user, who cannot read the test's files.
    if (::geteuid() == 0)
        lines << QStringLiteral("user root");
    // Order matters: mosquitto applies these options to the listener named before them, so the
    // second listener's rules must follow its own line.
    lines << QStringLiteral("listener %1 127.0.0.1").arg(m_port) << QStringLiteral("allow_anonymous true");
    if (!m_second.isEmpty())
        lines << QStringLiteral("listener %1 127.0.0.1").arg(m_secondPort) << m_second;
    config.write(lines.join('\n').toUtf8() + '\n');
    // Closing flushes the file, so that mosquitto reads it whole.
    config.close();
    // What this start adds to the log tells how it went.
    const int logBefore = log().size();
    // The log keeps growing over restarts; without the offset, the "running" line of an earlier
    // start would pass for this one.
    const auto logNow = [this, logBefore] { return log().mid(logBefore); };
    // Its own log file says what happened; its warning about running as root is noise here.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), config.fileName()});
    if (!m_process.waitForStarted(10000))
        return Launch::Failed;
    // Once it says it runs, its listeners are bound: a connection then reaches this broker, no other.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        if (m_process.state() != QProcess::Running)
            return logNow().contains(QStringLiteral("Address already in use")) ? Launch::PortTaken
                                                                               : Launch::Failed;
        if (logNow().contains(QStringLiteral(" running")) && accepts(m_port))
            return Launch::Running;
        QThread::msleep(50);
    }
    // Leaves no process behind after the time limit.
    stop();
    return Launch::Failed;
}

void MqttBroker::stop()
{
    // Besides making repeated calls harmless, this keeps a process id of 0 from kill(), which
    // would signal the test's whole process group.
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    // After ten seconds SIGKILL ends it, without the save that SIGTERM allows.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QString MqttBroker::log() const
{
    // A missing file reads as empty, so the first launch measures its offset as 0.
    QFile file(m_folder + QStringLiteral("/mosquitto.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

ClosedPort::ClosedPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // If a step fails, the port stays 0, which unusedPort() passes on.
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}
