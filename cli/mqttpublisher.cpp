#include "mqttpublisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <mosquitto.h>

#include <chrono>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int keepAliveSeconds = 30;
constexpr int firstPauseMs = 1000;
constexpr int longestPauseMs = 30000;
// QoS 1 messages handed to the library and not yet acknowledged; the rest waits in our own queue, where
// the bound applies.
constexpr int inflightLimit = 20;
// At the end: how long what is still queued may take to go out, and then the disconnect itself.
constexpr int closingWaitMs = 3000;
constexpr int goodbyeWaitMs = 1000;

void initLibrary()
{
    static const int done = mosquitto_lib_init();
    Q_UNUSED(done);
}

QString reasonOf(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

QJsonValue number(const QString &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? QJsonValue(value) : QJsonValue(text);
}

// The OBIS codes the publisher knows: each is a key of the state message and a sensor of the discovery, shown
// with as many decimals as the device sends.
struct ObisSensor
{
    const char *code;
    const char *key;
    const char *name;
    const char *deviceClass;
    const char *stateClass;
    const char *unit;
    int precision;
};

const ObisSensor obisSensors[] = {
    {"3.0.0", "meter_reading", "Zählerstand", "gas", "total_increasing", "m³", 4},
    {"1.7.0", "flow", "Durchfluss", "volume_flow_rate", "measurement", "m³/h", 3},
};

const ObisSensor &meterSensor = obisSensors[0];

const ObisSensor *sensorOf(const QString &code)
{
    for (const ObisSensor &sensor : obisSensors) {
        if (code == QLatin1String(sensor.code))
            return &sensor;
    }
    return nullptr;
}

} // namespace

bool MqttPublisher::parseUrl(const QString &url, Settings *settings)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != "mqtt" && scheme != "mqtts"))
        return false;
    // Credentials never on the command line, and no path, query or fragment either.
    if (!parsed.userInfo().isEmpty() || (!parsed.path().isEmpty() && parsed.path() != "/") ||
        parsed.hasQuery() || parsed.hasFragment())
        return false;
    settings->tls = scheme == "mqtts";
    settings->host = parsed.host();
    settings->port = parsed.port(settings->tls ? 8883 : 1883);
    return settings->port > 0;
}

bool MqttPublisher::takeCredentials(const QString &file, const QString &serial, Settings *settings,
                                    QString *error)
{
    const QString systemdFolder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (file.isEmpty() && !systemdFolder.isEmpty()) {
        // The unit passes the adapter's own login and the common one, each a stand-in "-" where its file
        // is missing; the first real one counts.
        QStringList names;
        if (!serial.isEmpty())
            names << QLatin1String(credentialName) + QLatin1Char('.') + serial;
        names << QLatin1String(credentialName);
        for (const QString &name : names) {
            const QString path = systemdFolder + QLatin1Char('/') + name;
            QFile probe(path);
            if (!probe.exists() || (probe.open(QIODevice::ReadOnly) && probe.readAll().trimmed() == "-"))
                continue;
            return readCredentials(path, true, settings, error);
        }
    }
    if (file.isEmpty()) {
        settings->username = qEnvironmentVariable("VELTRANA_MQTT_USERNAME");
        settings->password = qEnvironmentVariable("VELTRANA_MQTT_PASSWORD");
        return true;
    }
    const bool fromSystemd = !systemdFolder.isEmpty() && QFileInfo(file).absoluteDir().canonicalPath() ==
                                                             QFileInfo(systemdFolder).canonicalFilePath();
    return readCredentials(file, fromSystemd, settings, error);
}

bool MqttPublisher::readCredentials(const QString &file, bool fromSystemd, Settings *settings, QString *error)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0) {
        *error = QStringLiteral("Zugangsdatei %1 fehlt: %2")
                     .arg(file, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // systemd's credentials folder is the service user's alone; a file's group bits there show the access
    // list that lets that user in, not other readers.
    if (!fromSystemd && (info.st_mode & (S_IRWXG | S_IRWXO))) {
        *error = QStringLiteral("Zugangsdatei %1 ist für andere lesbar (Rechte %2); bitte chmod 600.")
                     .arg(file)
                     .arg(info.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return false;
    }
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Zugangsdatei %1 lässt sich nicht lesen: %2").arg(file, input.errorString());
        return false;
    }
    settings->username.clear();
    settings->password.clear();
    for (const QByteArray &raw : input.readAll().split('\n')) {
        const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
        if (line.startsWith("username="))
            settings->username = QString::fromUtf8(line.mid(9));
        else if (line.startsWith("password="))
            settings->password = QString::fromUtf8(line.mid(9));
    }
    if (settings->username.isEmpty()) {
        *error = QStringLiteral("Zugangsdatei %1: keine Zeile username=...").arg(file);
        return false;
    }
    return true;
}

QByteArray MqttPublisher::stateJson(const ObisTelegram &telegram, const QString &time)
{
    QJsonObject state;
    for (const ObisValue &value : telegram.values) {
        if (const ObisSensor *sensor = sensorOf(value.code))
            state.insert(QString::fromLatin1(sensor->key), number(value.value));
    }
    state.insert(QStringLiteral("time"), time);
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

std::optional<double> MqttPublisher::meterReading(const ObisTelegram &telegram)
{
    for (const ObisValue &value : telegram.values) {
        bool ok = false;
        const double reading = value.value.toDouble(&ok);
        if (ok && value.code == QLatin1String(meterSensor.code))
            return reading;
    }
    return std::nullopt;
}

int MqttPublisher::expireAfterFor(int current, qint64 intervalMs)
{
    const int wanted = std::max<qint64>(shortestExpireSeconds, (3 * intervalMs + 999) / 1000);
    return wanted > current || wanted < current * 3 / 4 ? wanted : current;
}

MqttPublisher::MqttPublisher(const Settings &settings, const QString &serial,
                             std::function<void(const QString &)> report)
    : m_settings(settings), m_serial(serial), m_report(std::move(report))
{
}

MqttPublisher::~MqttPublisher()
{
    if (!m_client)
        return;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_online = false;
        if (m_connected) {
            m_queue.push_back({topic("availability"), "offline"});
            pumpLocked();
            m_changed.wait_for(lock, std::chrono::milliseconds(closingWaitMs),
                               [this] { return !m_connected || (m_queue.empty() && m_inflight.empty()); });
        }
    }
    // The disconnect only waits in the library's queue; the network thread writes it before it ends.
    // Without it the broker sees the socket just close and publishes the last will, a second "offline".
    m_closing = true;
    mosquitto_disconnect(m_client);
    m_stop = true;
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_dropped > 0)
        m_report(
            QStringLiteral("MQTT: %1 Telegramme verworfen, weil der Broker zu lange fehlte.").arg(m_dropped));
    mosquitto_destroy(m_client);
}

bool MqttPublisher::start(QString *error)
{
    initLibrary();
    const QByteArray id = (m_settings.prefix + QLatin1Char('-') + m_serial).toUtf8();
    m_client = mosquitto_new(id.constData(), true, this);
    if (!m_client) {
        *error = QStringLiteral("MQTT: Client lässt sich nicht anlegen.");
        return false;
    }
    mosquitto_threaded_set(m_client, true);
    mosquitto_connect_callback_set(m_client, &MqttPublisher::onConnect);
    mosquitto_publish_callback_set(m_client, &MqttPublisher::onPublish);
    mosquitto_subscribe_callback_set(m_client, &MqttPublisher::onSubscribe);
    mosquitto_message_callback_set(m_client, &MqttPublisher::onMessage);
    const QByteArray will = topic("availability");
    mosquitto_will_set(m_client, will.constData(), 7, "offline", 1, true);
    if (!m_settings.username.isEmpty())
        mosquitto_username_pw_set(m_client, m_settings.username.toUtf8().constData(),
                                  m_settings.password.isEmpty() ? nullptr
                                                                : m_settings.password.toUtf8().constData());
    if (m_settings.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (m_settings.caFile.isEmpty())
            rc = mosquitto_int_option(m_client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        else
            rc = mosquitto_tls_set(m_client, QFile::encodeName(m_settings.caFile).constData(), nullptr,
                                   nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT: TLS lässt sich nicht einrichten (%1).").arg(reasonOf(rc));
            return false;
        }
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void MqttPublisher::run()
{
    const QByteArray host = m_settings.host.toUtf8();
    int pauseMs = firstPauseMs;
    bool socketUp = false;
    bool tried = false;
    while (!m_stop) {
        if (!socketUp) {
            if (m_closing)
                break;
            // The TCP connect does not block (a host that does not answer would hold up the end); the loop
            // below finishes it or reports it failed.
            const int rc = tried ? mosquitto_reconnect_async(m_client)
                                 : mosquitto_connect_async(m_client, host.constData(), m_settings.port,
                                                           keepAliveSeconds);
            tried = true;
            if (rc != MOSQ_ERR_SUCCESS) {
                lostBroker(reasonOf(rc));
                waitBackoff(pauseMs);
                pauseMs = std::min(pauseMs * 2, longestPauseMs);
                continue;
            }
            socketUp = true;
        }
        const int rc = mosquitto_loop(m_client, 200, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            socketUp = false;
            disconnected();
            if (m_closing)
                break;
            lostBroker(reasonOf(rc));
            waitBackoff(pauseMs);
            pauseMs = std::min(pauseMs * 2, longestPauseMs);
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connected)
            pauseMs = firstPauseMs;
    }
    // Stopped with the socket open: the disconnect is queued by now. Once it is written the library closes
    // the socket and the loop says so; a broker that takes nothing more holds up the end only briefly.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(goodbyeWaitMs);
    while (socketUp && std::chrono::steady_clock::now() < until)
        socketUp = mosquitto_loop(m_client, 100, 1) == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::disconnected()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
        // What was in flight stays with the library, which sends it again on the next connection; its
        // acknowledgements may never come under these ids, and counting them on would stop the queue for
        // good.
        m_inflight.clear();
    }
    m_changed.notify_all();
}

void MqttPublisher::lostBroker(const QString &reason)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_brokerDown)
            return;
        m_brokerDown = true;
    }
    m_report(QStringLiteral("MQTT: keine Verbindung zu %1:%2 (%3); neuer Versuch mit wachsender Pause.")
                 .arg(m_settings.host)
                 .arg(m_settings.port)
                 .arg(reason));
}

void MqttPublisher::waitBackoff(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

void MqttPublisher::onConnect(struct mosquitto *, void *self, int rc)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    if (rc != 0) {
        {
            // Said once until a connection stands again, however often the pause runs out.
            std::lock_guard<std::mutex> lock(publisher->m_mutex);
            if (publisher->m_refusalSaid)
                return;
            publisher->m_refusalSaid = true;
        }
        publisher->m_report(QStringLiteral("MQTT: Broker %1:%2 lehnt die Verbindung ab (%3).")
                                .arg(publisher->m_settings.host)
                                .arg(publisher->m_settings.port)
                                .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    publisher->connected();
}

void MqttPublisher::connected()
{
    bool wasDown = false;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = true;
        m_refusalSaid = false;
        wasDown = m_brokerDown;
        m_brokerDown = false;
        first = !m_everConnected;
        m_everConnected = true;
        // The retained state before anything of ours. The broker sends a subscription's retained messages
        // right after its acknowledgement, before it takes the next request: once the second subscription is
        // acknowledged, the first one's retained state has come, or there is none.
        if (m_asking && !m_answered) {
            const QByteArray state = topic("state");
            mosquitto_subscribe(m_client, nullptr, state.constData(), 0);
            mosquitto_subscribe(m_client, &m_lastSubscription, state.constData(), 0);
        }
        // Once per connection, ahead of the states that waited: the device, then whether it is there.
        for (const Message &message : discoveryLocked())
            publishNow(message.topic, message.payload);
        publishNow(topic("availability"), m_online ? "online" : "offline");
        pumpLocked();
    }
    if (wasDown)
        m_report(
            QStringLiteral("MQTT: wieder verbunden mit %1:%2.").arg(m_settings.host).arg(m_settings.port));
    else if (first && m_settings.sayConnected)
        m_report(QStringLiteral("MQTT: verbunden mit %1:%2.").arg(m_settings.host).arg(m_settings.port));
}

void MqttPublisher::onPublish(struct mosquitto *, void *self, int mid)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    {
        std::lock_guard<std::mutex> lock(publisher->m_mutex);
        publisher->m_inflight.erase(mid);
        publisher->pumpLocked();
    }
    publisher->m_changed.notify_all();
}

void MqttPublisher::onSubscribe(struct mosquitto *, void *self, int mid, int, const int *)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    {
        std::lock_guard<std::mutex> lock(publisher->m_mutex);
        if (mid != publisher->m_lastSubscription || publisher->m_answered)
            return;
        publisher->answered();
    }
    publisher->m_changed.notify_all();
}

void MqttPublisher::onMessage(struct mosquitto *, void *self, const struct mosquitto_message *message)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    {
        std::lock_guard<std::mutex> lock(publisher->m_mutex);
        if (publisher->m_answered)
            return;
        // Only what the broker kept, and only while someone waits for it: a state published since would be
        // our own. Whatever comes, the subscription has done its work.
        if (message->retain && publisher->m_asking) {
            const QJsonObject state =
                QJsonDocument::fromJson(
                    QByteArray(static_cast<const char *>(message->payload), message->payloadlen))
                    .object();
            const QJsonValue reading = state.value(QLatin1String(meterSensor.key));
            if (reading.isDouble())
                publisher->m_retained.reading = reading.toDouble();
            publisher->m_retained.time =
                QDateTime::fromString(state.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        }
        publisher->answered();
    }
    publisher->m_changed.notify_all();
}

void MqttPublisher::answered()
{
    m_answered = true;
    const QByteArray state = topic("state");
    mosquitto_unsubscribe(m_client, nullptr, state.constData());
}

void MqttPublisher::askRetained()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_asking = true;
}

bool MqttPublisher::asksRetained() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_asking;
}

MqttPublisher::Retained MqttPublisher::retainedState(int waitMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_answered; });
    m_asking = false;
    return m_retained;
}

void MqttPublisher::publishNow(const QByteArray &topic, const QByteArray &payload)
{
    mosquitto_publish(m_client, nullptr, topic.constData(), payload.size(), payload.constData(), 1, true);
}

void MqttPublisher::pumpLocked()
{
    while (m_connected && !m_queue.empty() && int(m_inflight.size()) < inflightLimit) {
        const Message &message = m_queue.front();
        int mid = 0;
        const int rc = mosquitto_publish(m_client, &mid, message.topic.constData(), message.payload.size(),
                                         message.payload.constData(), 1, true);
        if (rc == MOSQ_ERR_NO_CONN) {
            // The connection went just now. The library has queued the message all the same and sends it
            // once connected again: kept in our queue too it would go out twice.
            m_queue.pop_front();
            return;
        }
        if (rc != MOSQ_ERR_SUCCESS)
            return;
        m_inflight.insert(mid);
        m_queue.pop_front();
    }
}

void MqttPublisher::publishState(const ObisTelegram &telegram, const QString &time)
{
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back({topic("state"), stateJson(telegram, time)});
        while (int(m_queue.size()) > m_settings.queueLimit) {
            m_queue.pop_front();
            firstDrop = ++m_dropped == 1;
        }
        pumpLocked();
    }
    if (firstDrop)
        m_report(QStringLiteral("MQTT: Warteschlange voll (%1 Telegramme); die ältesten werden verworfen.")
                     .arg(m_settings.queueLimit));
}

void MqttPublisher::setAvailable(bool online)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_online == online)
        return;
    m_online = online;
    // In line with the states, so that "online" never overtakes the last state before a gap.
    m_queue.push_back({topic("availability"), online ? "online" : "offline"});
    pumpLocked();
}

void MqttPublisher::setModel(const QString &model, const QString &firmware)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_model = model;
    m_firmware = firmware;
}

void MqttPublisher::observeInterval(qint64 intervalMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int expireAfter = expireAfterFor(m_expireAfter, intervalMs);
    if (expireAfter == m_expireAfter)
        return;
    m_expireAfter = expireAfter;
    // Not connected: the next connection sends the discovery with the new value anyway.
    if (m_connected) {
        for (const Message &message : discoveryLocked())
            publishNow(message.topic, message.payload);
    }
}

long long MqttPublisher::dropped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

QByteArray MqttPublisher::topic(const char *leaf) const
{
    return (m_settings.prefix + QLatin1Char('/') + m_serial + QLatin1Char('/') + QLatin1String(leaf))
        .toUtf8();
}

QList<MqttPublisher::Message> MqttPublisher::discoveryLocked() const
{
    // Discovery wants ids of letters, digits, "_" and "-"; a prefix may hold "/".
    QString id = m_settings.prefix + QLatin1Char('_') + m_serial;
    static const QRegularExpression unfit(QStringLiteral("[^A-Za-z0-9_-]"));
    id.replace(unfit, QStringLiteral("_"));
    QJsonObject device;
    device.insert(QStringLiteral("identifiers"), QJsonArray{id});
    device.insert(QStringLiteral("name"), QStringLiteral("Veltrana %1").arg(m_serial));
    device.insert(QStringLiteral("manufacturer"), QStringLiteral("Talvenor"));
    device.insert(QStringLiteral("model"), m_model);
    device.insert(QStringLiteral("serial_number"), m_serial);
    if (!m_firmware.isEmpty())
        device.insert(QStringLiteral("sw_version"), m_firmware);

    QList<Message> messages;
    for (const ObisSensor &sensor : obisSensors) {
        const QString key = QString::fromLatin1(sensor.key);
        QJsonObject config;
        config.insert(QStringLiteral("name"), QString::fromUtf8(sensor.name));
        config.insert(QStringLiteral("unique_id"), id + QLatin1Char('_') + key);
        config.insert(QStringLiteral("state_topic"), QString::fromUtf8(topic("state")));
        config.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.%1 }}").arg(key));
        config.insert(QStringLiteral("device_class"), QString::fromLatin1(sensor.deviceClass));
        config.insert(QStringLiteral("state_class"), QString::fromLatin1(sensor.stateClass));
        config.insert(QStringLiteral("unit_of_measurement"), QString::fromUtf8(sensor.unit));
        config.insert(QStringLiteral("suggested_display_precision"), sensor.precision);
        config.insert(QStringLiteral("expire_after"), m_expireAfter);
        config.insert(QStringLiteral("availability_topic"), QString::fromUtf8(topic("availability")));
        config.insert(QStringLiteral("device"), device);
        messages.append({QStringLiteral("homeassistant/sensor/%1/%2/config").arg(id, key).toUtf8(),
                         QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    return messages;
}
