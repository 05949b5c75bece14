#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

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

private:
    QString m_folder;
    int m_port = 0;
    QStringList m_extra;
    QProcess m_process;
};
