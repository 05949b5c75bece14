#include "mqttsubscriber.h"

#include <QElapsedTimer>

#include <csignal>

MqttSubscriber::~MqttSubscriber()
{
    stop();
}

bool MqttSubscriber::start(int port, const QString &clientId, const QString &topic)
{
    stop();
    QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(port),  QStringLiteral("-t"),        topic,
                     QStringLiteral("-q"),   QStringLiteral("1"),         QStringLiteral("-F"),
                     QStringLiteral("%t %p"), QStringLiteral("-d")};
    if (!clientId.isEmpty())
        args << QStringLiteral("-c") << QStringLiteral("-i") << clientId;
    m_process.start(QStringLiteral("mosquitto_sub"), args);
    if (!m_process.waitForStarted(5000))
        return false;
    // -d prints the broker's SUBACK on standard output too: the subscription stands from then on.
    m_subscribed = false;
    return waitFor([this](const QList<Message> &) { return m_subscribed; }, 10000);
}

void MqttSubscriber::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
    take();
}

void MqttSubscriber::take()
{
    m_partial += m_process.readAllStandardOutput();
    int end = 0;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        const QByteArray line = m_partial.left(end);
        m_partial.remove(0, end + 1);
        // -d's own lines start with "Client "; a message line is "<topic> <payload>".
        if (line.startsWith("Client ")) {
            m_subscribed = m_subscribed || line.contains("SUBACK");
            continue;
        }
        if (line.startsWith("Subscribed (mid"))
            continue;
        const int space = line.indexOf(' ');
        if (space > 0)
            m_messages.append({QString::fromUtf8(line.left(space)), line.mid(space + 1)});
    }
}

QList<MqttSubscriber::Message> MqttSubscriber::messages()
{
    take();
    return m_messages;
}

QList<QByteArray> MqttSubscriber::payloadsOf(const QString &topic)
{
    QList<QByteArray> payloads;
    for (const Message &message : messages()) {
        if (message.first == topic)
            payloads << message.second;
    }
    return payloads;
}

bool MqttSubscriber::waitFor(const std::function<bool(const QList<Message> &)> &enough, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        take();
        if (enough(m_messages))
            return true;
        if (clock.elapsed() >= limitMs || m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(100);
    }
}

bool MqttSubscriber::waitForPayload(const QString &topic, const QByteArray &payload, int limitMs)
{
    const int seen = payloadsOf(topic).count(payload);
    return waitFor(
        [&](const QList<Message> &all) {
            int count = 0;
            for (const Message &message : all)
                count += message.first == topic && message.second == payload;
            return count > seen;
        },
        limitMs);
}
