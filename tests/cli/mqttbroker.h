#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <thread>

// A real mosquitto broker for one test, on a free port of 127.0.0.1 open to anyone, with its config,
// persistence and log in a folder the test owns. Extra config lines (another listener with a password file
// or TLS) go in before it starts.
class MqttBroker
{
public:
    explicit MqttBroker(const QString &folder);
    ~MqttBroker();
    MqttBroker(const MqttBroker &) = delete;
    MqttBroker &operator=(const MqttBroker &) = delete;

    // A port no one listens on now.
    static int freePort();

    // Starts the broker (again, on the same port and with the same store after stop()) and waits until it
    // accepts connections; false when it does not come up.
    bool start(const QStringList &extraConfig = QStringList());
    // Ends it as a service manager would (SIGTERM), so that it saves its store.
    void stop();
    int port() const { return m_port; }
    QString log() const;

    // A relay in front of the broker, on a port of its own (returned, 0 when it cannot listen): it forwards
    // both ways and cuts the first connection once the client has sent `cutAfterBytes` through it, as a
    // network that drops; the connections after it pass untouched.
    int startDroppingRelay(qint64 cutAfterBytes);
    bool relayHasCut() const { return m_relayCut; }

private:
    void relay(int listener, qint64 cutAfterBytes);

    QString m_folder;
    int m_port = 0;
    QStringList m_extra;
    QProcess m_process;
    std::thread m_relay;
    std::atomic<bool> m_relayStop{false};
    std::atomic<bool> m_relayCut{false};
};
