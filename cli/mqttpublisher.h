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
#include <optional>
#include <set>
#include <thread>

struct mosquitto;
struct mosquitto_message;

// One device's link to an MQTT broker (libmosquitto), in a thread of its own that connects, reconnects with
// a growing pause and hands queued messages over:
//   <prefix>/<serial>/state         each telegram, retained, QoS 1: meter_reading (m³), flow (m³/h), time
//   <prefix>/<serial>/availability  "online"; "offline" on unplug, at the end and as the last will
//   homeassistant/sensor/...        the discovery configs, retained, once per connection and again when
//                                   the telegram interval asks for another expire_after
// States wait in memory while the broker is away, up to a bound; beyond it the oldest go, counted. When
// asked, the first connection also reads back the retained state, the last reading published before this run.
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
        bool sayConnected = false; // also the first connection gets a line (a service's journal)
    };

    // The discovery's expire_after before an interval is known, and its floor: a device that stops sending
    // goes "unavailable" after three of its intervals, never sooner than this.
    static constexpr int shortestExpireSeconds = 60;

    // mqtt://host[:port] or mqtts://host[:port] into `settings`; false for anything else.
    static bool parseUrl(const QString &url, Settings *settings);
    // The name of the credential systemd passes in $CREDENTIALS_DIRECTORY (LoadCredential=mqtt:...); an
    // adapter's own is "mqtt.<serial>".
    static constexpr const char *credentialName = "mqtt";
    // User name and password from `file` ("username=..." and "password=..." lines), which no one but its
    // owner may read; without one from systemd's credential "mqtt.<serial>" or "mqtt" when the service
    // manager passed one, or else from VELTRANA_MQTT_USERNAME and VELTRANA_MQTT_PASSWORD. False with a German
    // reason that never holds the password.
    static bool takeCredentials(const QString &file, const QString &serial, Settings *settings,
                                QString *error);
    // The state message of one telegram.
    static QByteArray stateJson(const ObisTelegram &telegram, const QString &time);
    // The telegram's meter reading (m³), if it has one.
    static std::optional<double> meterReading(const ObisTelegram &telegram);
    // expire_after for a telegram interval of `intervalMs`, with `current` published: three intervals, at
    // least shortestExpireSeconds; `current` stays while the new value is no more than a quarter shorter
    // (an interval that jitters does not resend the discovery every time).
    static int expireAfterFor(int current, qint64 intervalMs);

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
    // The time between two telegrams just seen; the discovery goes out again when expire_after changes.
    void observeInterval(qint64 intervalMs);
    // States dropped so far because the queue was full.
    long long dropped() const;

    // The retained state from before this run: its meter reading and time, when there was one.
    struct Retained
    {
        std::optional<double> reading;
        QDateTime time; // invalid when the state has none
    };
    // Before start(): the first connection reads the retained state back before anything is published.
    void askRetained();
    // Asked for and not yet given up on.
    bool asksRetained() const;
    // Waits up to `waitMs` for the broker's answer; afterwards the question is closed either way (a state
    // published since would come back as our own).
    Retained retainedState(int waitMs);

private:
    struct Message
    {
        QByteArray topic;
        QByteArray payload;
    };

    static bool readCredentials(const QString &file, bool fromSystemd, Settings *settings, QString *error);
    static void onConnect(struct mosquitto *client, void *self, int rc);
    static void onPublish(struct mosquitto *client, void *self, int mid);
    static void onSubscribe(struct mosquitto *client, void *self, int mid, int count, const int *granted);
    static void onMessage(struct mosquitto *client, void *self, const struct mosquitto_message *message);
    void answered();
    void run();
    void connected();
    void disconnected();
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

    mutable std::mutex m_mutex; // everything below
    std::condition_variable m_changed;
    std::deque<Message> m_queue;
    std::set<int> m_inflight;
    bool m_connected = false;
    bool m_online = true;
    bool m_brokerDown = false;
    bool m_refusalSaid = false;
    bool m_everConnected = false;
    int m_expireAfter = shortestExpireSeconds;
    long long m_dropped = 0;
    // The retained state: asked for, the subscription whose acknowledgement comes after any retained message
    // of the first one, answered.
    bool m_asking = false;
    int m_lastSubscription = -1;
    bool m_answered = false;
    Retained m_retained;
    QString m_model = QStringLiteral("Veltrana");
    QString m_firmware;
};
