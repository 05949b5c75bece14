#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// mosquitto_sub on a broker, collecting every message as topic and payload. With a client id it keeps a
// persistent session (QoS 1), so that the broker holds its messages while it is away.
class MqttSubscriber
{
public:
    using Message = QPair<QString, QByteArray>;

    MqttSubscriber() = default;
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber &) = delete;
    MqttSubscriber &operator=(const MqttSubscriber &) = delete;

    // Subscribes to `topic` (default everything) and waits until the subscription stands.
    bool start(int port, const QString &clientId = QString(), const QString &topic = QStringLiteral("#"));
    void stop();

    QList<Message> messages();
    QList<QByteArray> payloadsOf(const QString &topic);
    // Waits up to `limitMs` for `enough` to hold over the messages so far.
    bool waitFor(const std::function<bool(const QList<Message> &)> &enough, int limitMs);
    // Waits for the next message on `topic` whose payload is `payload`.
    bool waitForPayload(const QString &topic, const QByteArray &payload, int limitMs);
    // Waits until everything the broker sent before now is in, a last will of a client that has gone
    // included: a fresh probe comes back behind it.
    bool catchUp(int limitMs);

private:
    void take();
    // Publishes a probe with a payload of its own and returns that payload.
    QByteArray probe();

    QProcess m_process;
    QByteArray m_partial;
    QList<Message> m_messages;
    int m_port = 0;
    int m_probes = 0;
    QByteArray m_probeBack; // the payload of the last probe that came back
};
