#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <thread>

// A real mosquitto broker for one test, on a free port of 127.0.0.1 open to anyone, with its config,
// persistence and log in a folder the test owns; optionally a second listener with rules of its own (a
// password file or TLS) on a second port.
class MqttBroker
{
public:
    explicit MqttBroker(const QString &folder);
    ~MqttBroker();
    MqttBroker(const MqttBroker &) = delete;
    MqttBroker &operator=(const MqttBroker &) = delete;

    // Starts the broker and waits until it accepts connections; false when it does not come up. The first
    // start picks the ports: one that another program took meanwhile makes mosquitto fail to bind, and it
    // starts again on others. After stop() it comes back on the same ports, with the same store.
    // `secondListener`: the settings of a second listener on secondPort() (kept for the starts after).
    bool start(const QStringList &secondListener = QStringList());
    // Ends it as a service manager would (SIGTERM), so that it saves its store.
    void stop();
    int port() const { return m_port; }
    int secondPort() const { return m_secondPort; }
    QString log() const;

    // A relay in front of the broker, on a port of its own (returned, 0 when it cannot listen): it forwards
    // both ways and cuts the first connection once the client has sent `cutAfterBytes` through it, as a
    // network that drops; the connections after it pass untouched.
    int startDroppingRelay(qint64 cutAfterBytes);
    bool relayHasCut() const { return m_relayCut; }

private:
    enum class Launch
    {
        Running,
        PortTaken,
        Failed
    };
    Launch launch();
    void relay(int listener, qint64 cutAfterBytes);

    QString m_folder;
    int m_port = 0;
    int m_secondPort = 0;
    QStringList m_second;
    QProcess m_process;
    std::thread m_relay;
    std::atomic<bool> m_relayStop{false};
    std::atomic<bool> m_relayCut{false};
};

// A port of 127.0.0.1 that no one listens on while this lives: bound, never listening, so that no other
// program can take it; a connection to it is refused.
class ClosedPort
{
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};
