/*
 * Runs mosquitto_sub as a child process and turns its output lines into pairs of topic and
 * payload. start() subscribes to the wanted topic and a probe topic, then publishes probes until
 * one returns. take() alone parses output: probes go to m_probeBack, the rest to m_messages, which
 * nothing clears, so messages survive a stop and restart. The waiting methods all poll through
 * waitFor().
 */
#include "mqttsubscriber.h"

#include <QElapsedTimer>

#include <csignal>

namespace {

const char probeTopic[] = "veltrana-test/probe";

} // namespace

MqttSubscriber::~MqttSubscriber()
{
    stop();
}

bool MqttSubscriber::start(int port, const QString &clientId, const QString &topic)
{
    stop();
    QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("-p"), QString::number(port),
                     QStringLiteral("-t"), topic,
                     QStringLiteral("-t"), QString::fromLatin1(probeTopic),
                     QStringLiteral("-q"), QStringLiteral("1"),
                     QStringLiteral("-F"), QStringLiteral("%t %p")};
    if (!clientId.isEmpty())
        args << QStringLiteral("-c") << QStringLiteral("-i") << clientId;
    m_port = port;
    m_probeBack.clear();
    m_process.start(QStringLiteral("mosquitto_sub"), args);
    if (!m_process.waitForStarted(5000))
        return false;
    // The subscription stands once a probe of our own comes back.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A probe published before the subscription stands is lost, so each attempt sends a new
        // one.
        probe();
        if (waitFor([this](const QList<Message> &) { return !m_probeBack.isEmpty(); }, 200))
            return true;
    }
    return false;
}

QByteArray MqttSubscriber::probe()
{
    // The counter runs on across restarts, so no two probes of one object share a payload.
    const QByteArray payload = "probe-" + QByteArray::number(++m_probes);
    QProcess::execute(QStringLiteral("mosquitto_pub"),
                      {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                       QString::number(m_port), QStringLiteral("-t"), QString::fromLatin1(probeTopic),
                       QStringLiteral("-m"), QString::fromLatin1(payload)});
    return payload;
}

bool MqttSubscriber::catchUp(int limitMs)
{
    // The broker sends to us in order, so our probe comes after all it had taken in before.
    const QByteArray mine = probe();
    // Equality matters: start() may have sent several probes, and an older one can still come in
    // late.
    return waitFor([&](const QList<Message> &) { return m_probeBack == mine; }, limitMs);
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
    // Parses what the process wrote before it ended, before a later start() uses m_process again.
    take();
}

void MqttSubscriber::take()
{
    // A read can end in the middle of a line; the rest waits in m_partial for its newline.
    m_partial += m_process.readAllStandardOutput();
    int end = 0;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        const QByteArray line = m_partial.left(end);
        m_partial.remove(0, end + 1);
        const int space = line.indexOf(' ');
        // Only the first space separates: "a/b 12 34" gives topic "a/b" and payload "12 34".
        if (space > 0 && line.left(space) == probeTopic)
            m_probeBack = line.mid(space + 1);
        else if (space > 0)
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
        // Checked after the test, so even a limit of 0 looks at the messages once.
        if (clock.elapsed() >= limitMs || m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(100);
    }
}

bool MqttSubscriber::waitForPayload(const QString &topic, const QByteArray &payload, int limitMs)
{
    // Messages already in do not count: with one equal payload seen, a second must come.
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
