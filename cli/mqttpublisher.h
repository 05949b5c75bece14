#pragma once

#include "telegram/obistelegram.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

struct mosquitto;

// One device's link to an MQTT broker (libmosquitto), in a thread of its own that connects, reconnects with
// a growing pause and hands queued messages over:
//   <prefix>/<serial>/state         each telegram, retained, QoS 1: meter_reading (m³), flow (m³/h), time
//   <prefix>/<serial>/availability  "online"; "offline" on unplug, at the end and as the last will
//   homeassistant/sensor/...        the discovery configs, retained, once per connection
// States wait in memory while the broker is away, up to a bound; beyond it the oldest go, counted.
class MqttPublisher
{
public:
    struct Settings
    {
        QString host;
        int port = 1883;
        bool tls = false;
        QString caFile; // empty: the system's CA store
        QString username;
        QString password;
        QString prefix = QStringLiteral("veltrana");
        int queueLimit = 1000;
    };

    // mqtt://host[:port] or mqtts://host[:port] into `settings`; false for anything else.
    static bool parseUrl(const QString &url, Settings *settings);
    // User name and password from `file` ("username=..." and "password=..." lines), which no one but its
    // owner may read, or else from VELTRANA_MQTT_USERNAME and VELTRANA_MQTT_PASSWORD. False with a German
    // reason that never holds the password.
    static bool takeCredentials(const QString &file, Settings *settings, QString *error);
    // The state message of one telegram.
    static QByteArray stateJson(const ObisTelegram &telegram, const QString &time);

    // `report` gets the lines for standard error (a lost broker, the first drop), from any thread.
    MqttPublisher(const Settings &settings, const QString &serial,
                  std::function<void(const QString &)> report);
    // Says "offline", waits a little for what is queued, disconnects.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Starts connecting; false with a German reason when the client cannot be set up (a CA file that does
    // not load). A broker that is not there is no error: the thread keeps trying.
    bool start(QString *error);
    void publishState(const ObisTelegram &telegram, const QString &time);
    void setAvailable(bool online);
    // The device's model for the discovery configs, when known.
    void setModel(const QString &model, const QString &firmware);

private:
    struct Message
    {
        QByteArray topic;
        QByteArray payload;
    };

    static void onConnect(struct mosquitto *client, void *self, int rc);
    static void onPublish(struct mosquitto *client, void *self, int mid);
    void run();
    void connected();
    void pumpLocked();
    void publishNow(const QByteArray &topic, const QByteArray &payload);
    QList<Message> discoveryLocked() const;
    QByteArray topic(const char *leaf) const;
    void lostBroker(const QString &reason);
    void waitBackoff(int ms);

    const Settings m_settings;
    const QString m_serial;
    const std::function<void(const QString &)> m_report;
    struct mosquitto *m_client = nullptr;
    std::thread m_thread;
    // Set before the disconnect is queued, so that the network thread takes the end of the connection for
    // ours and not for a lost broker; m_stop follows once the disconnect waits in the library's queue.
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_stop{false};

    std::mutex m_mutex; // everything below
    std::condition_variable m_changed;
    std::deque<Message> m_queue;
    std::set<int> m_inflight;
    bool m_connected = false;
    bool m_online = true;
    bool m_brokerDown = false;
    bool m_refusalSaid = false;
    long long m_dropped = 0;
    QString m_model = QStringLiteral("Veltrana");
    QString m_firmware;
};
