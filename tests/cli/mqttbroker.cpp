#include "mqttbroker.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

MqttBroker::MqttBroker(const QString &folder) : m_folder(folder), m_port(freePort()) {}

MqttBroker::~MqttBroker()
{
    stop();
}

int MqttBroker::freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool MqttBroker::start(const QStringList &extraConfig)
{
    if (!extraConfig.isEmpty())
        m_extra = extraConfig;
    QFile config(m_folder + QStringLiteral("/mosquitto.conf"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The first listener is open to anyone (the test's subscriber); extra listeners bring their own rules.
    QStringList lines{QStringLiteral("per_listener_settings true"), QStringLiteral("persistence true"),
                      QStringLiteral("persistence_location %1/").arg(m_folder),
                      QStringLiteral("log_dest file %1/mosquitto.log").arg(m_folder),
                      QStringLiteral("log_type all")};
    // Run as root (a CI container) it would switch to the mosquitto user, who cannot read the test's files.
    if (::geteuid() == 0)
        lines << QStringLiteral("user root");
    lines << QStringLiteral("listener %1 127.0.0.1").arg(m_port) << QStringLiteral("allow_anonymous true");
    lines << m_extra;
    config.write(lines.join('\n').toUtf8() + '\n');
    config.close();
    // Its own log file says what happened; its warning about running as root is noise here.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), config.fileName()});
    if (!m_process.waitForStarted(5000))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        if (accepts(m_port))
            return true;
        if (m_process.state() != QProcess::Running)
            return false;
        QThread::msleep(50);
    }
    return false;
}

void MqttBroker::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QString MqttBroker::log() const
{
    QFile file(m_folder + QStringLiteral("/mosquitto.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
