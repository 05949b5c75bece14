#include "monitorcommand.h"

#include "clidevice.h"
#include "clioutput.h"
#include "devicerunner.h"
#include "interrupt.h"
#include "link/adapterpresence.h"
#include "link/devicevariant.h"
#include "meterguard.h"
#include "mqttpublisher.h"
#include "telegram/telegramlistener.h"
#include "telegram/telegramlog.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/stat.h>

namespace {

// How often Ctrl-C and --timeout are looked at while the device is quiet.
constexpr int pollMs = 100;
// How often a quiet port is looked for in the system's list: an unplug may come as silence alone.
constexpr int presenceCheckMs = 1000;
// How often --follow looks for its adapter while it is away.
constexpr int lookAgainMs = 500;

std::mutex outputMutex; // devices print from their own threads, a telegram at a time

void printOut(const QByteArray &text)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

void printError(const QString &line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

QJsonValue jsonValue(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?$"));
    if (decimal.match(text).hasMatch())
        return text.toDouble();
    return text;
}

// What all devices' threads share.
struct Watch
{
    const CliOptions &options;
    std::unique_ptr<TelegramLog> log;
    bool mqtt = false;
    MqttPublisher::Settings mqttSettings;
};

// What one device's watch counts between two summaries (--quiet).
struct Tally
{
    int telegrams = 0;
    int published = 0;
    int heldLower = 0;
    int heldHigher = 0;
    long long badCheck = 0;
    long long droppedBefore = 0;
};

// One device's watch, in the device's thread.
struct DeviceWatch
{
    DeviceWatch(Watch &shared, const QString &first) : watch(shared), port(first) {}

    Watch &watch;
    DeviceResult result;
    QString port; // the port the adapter has now
    TelegramListener listener;
    std::unique_ptr<MqttPublisher> mqtt;
    std::unique_ptr<MeterGuard> guard;
    bool saveErrorSaid = false;
    long long checkFailures = 0; // the listener's count, as last seen
    int received = 0;
    QElapsedTimer quiet;        // since the last telegram, or since the port opened
    bool intervalKnown = false; // the last telegram came on this port, so `quiet` measures an interval
    QElapsedTimer lastLook;     // since the port was last looked for in the system's list
    Tally tally;
    QDateTime tallySince;
    QElapsedTimer summaryTimer;
    qint64 summaryDueMs = 0;
};

void writeLog(Watch &watch, const QList<LogRecord> &records)
{
    if (!watch.log)
        return;
    const QString notice = watch.log->append(records);
    if (!notice.isEmpty())
        printError(clioutput::errorLine(QString(), notice));
}

// --follow: waits until the adapter is back under whatever name and its port opens; empty when stopped.
QString waitForAdapter(const QString &serial, TelegramListener &listener)
{
    while (!interrupt::requested()) {
        const QString port = adapterpresence::portOfAdapter(serial);
        QString error;
        if (!port.isEmpty() && listener.open(port, &error))
            return port;
        QThread::msleep(lookAgainMs);
    }
    return QString();
}

QString topicName(const DeviceWatch &device)
{
    return device.result.serial.isEmpty() ? device.port : device.result.serial;
}

// The publisher and the meter guard, before the port opens for listening; false with the reason in the
// result.
bool startMqtt(DeviceWatch &device)
{
    Watch &watch = device.watch;
    if (!watch.mqtt)
        return true;
    device.mqtt = std::make_unique<MqttPublisher>(watch.mqttSettings, topicName(device),
                                                  [](const QString &line) { printError(line); });
    const QString stateDir = watch.options.stateDir;
    device.guard = std::make_unique<MeterGuard>(
        stateDir.isEmpty() ? QString() : stateDir + QLatin1Char('/') + topicName(device) + ".zaehlerstand");
    QString notice;
    if (!device.guard->load(&notice))
        printError(clioutput::errorLine(device.port, notice + QStringLiteral(" Sie wird neu angelegt.")));
    if (!device.guard->lastPublished())
        device.mqtt->askRetained();
    // The discovery's model and firmware, when the device answers (on protocol 2 it does, on line setting
    // 2); a device that does not is published as a plain Veltrana.
    CliDevice cliDevice(device.port);
    QString ignored;
    if (cliDevice.connect(&ignored))
        device.mqtt->setModel(QStringLiteral("Veltrana %1").arg(variantName(cliDevice.variant())),
                              cliDevice.firmware());
    return device.mqtt->start(&device.result.error);
}

// Without a state file the broker's retained state is the last published reading, asked for before the first
// state goes out; a broker that does not answer in time leaves the first reading unchecked.
constexpr int retainedWaitMs = 5000;

void takeRetained(DeviceWatch &device)
{
    const MqttPublisher::Retained retained = device.mqtt->retainedState(retainedWaitMs);
    if (!retained.reading)
        return;
    std::optional<qint64> agoMs;
    if (retained.time.isValid())
        agoMs = retained.time.msecsTo(QDateTime::currentDateTime());
    device.guard->setReference(*retained.reading, agoMs);
}

// The state goes out unless the meter guard holds a reading back that cannot be true.
void publish(DeviceWatch &device, const ObisTelegram &telegram, const QDateTime &now)
{
    const std::optional<double> reading = MqttPublisher::meterReading(telegram);
    if (reading && !device.guard->lastPublished() && device.mqtt->asksRetained())
        takeRetained(device);
    const std::optional<double> before = device.guard->lastPublished();
    const MeterGuard::Verdict verdict = reading ? device.guard->take(*reading) : MeterGuard::Verdict::Publish;
    // Said once, until the file can be written again.
    const QString saveError = device.guard->saveError();
    if (!saveError.isEmpty() && !device.saveErrorSaid)
        printError(clioutput::errorLine(device.port, saveError));
    device.saveErrorSaid = !saveError.isEmpty();
    switch (verdict) {
    case MeterGuard::Verdict::HoldBackFall:
        ++device.tally.heldLower;
        return;
    case MeterGuard::Verdict::HoldBackRise:
        ++device.tally.heldHigher;
        return;
    case MeterGuard::Verdict::PublishFall:
        printError(clioutput::errorLine(
            device.port,
            QStringLiteral("Zählerstand fiel von %1 auf %2 (%3 Telegramme in Folge); veröffentlicht.")
                .arg(*before, 0, 'f', 4)
                .arg(*reading, 0, 'f', 4)
                .arg(MeterGuard::inRowNeeded)));
        break;
    case MeterGuard::Verdict::PublishRise:
        printError(clioutput::errorLine(
            device.port, QStringLiteral("Zählerstand sprang von %1 auf %2, mehr als ein Zähler in der Zeit "
                                        "zählen kann (%3 Telegramme in Folge); veröffentlicht.")
                             .arg(*before, 0, 'f', 4)
                             .arg(*reading, 0, 'f', 4)
                             .arg(MeterGuard::inRowNeeded)));
        break;
    case MeterGuard::Verdict::Publish:
        break;
    }
    device.mqtt->publishState(telegram, TelegramLog::stamp(now));
    ++device.tally.published;
}

// Telegrams the reader dropped for a wrong block check: counted, the first one of the device said.
void countCheckFailures(DeviceWatch &device)
{
    const long long failures = device.listener.checkFailures();
    if (failures == device.checkFailures)
        return;
    if (device.checkFailures == 0)
        printError(clioutput::errorLine(device.port,
                                        QStringLiteral("Telegramm mit falscher Prüfsumme verworfen; weitere "
                                                       "werden nur gezählt.")));
    device.tally.badCheck += failures - device.checkFailures;
    device.checkFailures = failures;
}

// A telegram: printed, logged, published; true once --count is reached.
bool takeTelegram(DeviceWatch &device, const ObisTelegram &telegram)
{
    Watch &watch = device.watch;
    const QDateTime now = QDateTime::currentDateTime();
    if (!watch.options.quiet)
        printOut(monitorcommand::format(device.port, now, telegram, watch.options.json));
    writeLog(watch, TelegramLog::recordsOf(telegram, now, device.result.serial, device.port));
    ++device.tally.telegrams;
    if (device.mqtt) {
        if (device.intervalKnown)
            device.mqtt->observeInterval(device.quiet.elapsed());
        publish(device, telegram, now);
    }
    device.quiet.restart();
    device.intervalKnown = true;
    return watch.options.count > 0 && ++device.received >= watch.options.count;
}

// An unplug may come as silence alone: the port is looked for once in a while; the reason when it is gone.
QString absence(DeviceWatch &device)
{
    if (device.lastLook.elapsed() < presenceCheckMs)
        return QString();
    device.lastLook.restart();
    return adapterpresence::portListed(device.port) ? QString() : QStringLiteral("Adapter abgezogen.");
}

enum class Rejoin
{
    Resumed, // the adapter is back and its port open
    Stopped, // stopped by the user while waiting
    Failed   // no --follow: the loss ends the device, the reason in the result
};

// The port is lost: without --follow the device ends; with it the monitor waits for the adapter and goes on.
Rejoin rejoin(DeviceWatch &device, const QString &lost)
{
    Watch &watch = device.watch;
    device.listener.close();
    if (device.mqtt)
        device.mqtt->setAvailable(false);
    if (!watch.options.follow) {
        device.result.error = lost;
        return Rejoin::Failed;
    }
    const QString serial = device.result.serial;
    const QDateTime went = QDateTime::currentDateTime();
    printError(clioutput::errorLine(
        device.port, QStringLiteral("Adapter %1 getrennt um %2 (%3); warte auf ihn.")
                         .arg(serial, TelegramLog::stamp(went), lost.chopped(lost.endsWith('.')))));
    const QString back = waitForAdapter(serial, device.listener);
    if (back.isEmpty())
        return Rejoin::Stopped;
    const QDateTime cameBack = QDateTime::currentDateTime();
    printError(clioutput::errorLine(back, QStringLiteral("Adapter %1 wieder da um %2 (vorher %3).")
                                              .arg(serial, TelegramLog::stamp(cameBack), device.port)));
    writeLog(watch, {TelegramLog::gapRecord(went, cameBack, serial, back)});
    if (device.mqtt)
        device.mqtt->setAvailable(true);
    device.port = back;
    device.quiet.restart();
    device.intervalKnown = false; // the time away is no telegram interval
    device.lastLook.restart();
    return Rejoin::Resumed;
}

// --quiet: the next summary is due at the next full hour of local time.
void startTally(DeviceWatch &device, const QDateTime &now)
{
    constexpr qint64 hourMs = 3600 * 1000;
    const qint64 nowMs = now.toMSecsSinceEpoch();
    device.tallySince = now;
    device.tally = Tally();
    device.tally.droppedBefore = device.mqtt ? device.mqtt->dropped() : 0;
    device.summaryDueMs = (nowMs / hourMs + 1) * hourMs - nowMs;
    device.summaryTimer.start();
}

void summarizeWhenDue(DeviceWatch &device)
{
    if (!device.watch.options.quiet || device.summaryTimer.elapsed() < device.summaryDueMs)
        return;
    const Tally &tally = device.tally;
    const long long dropped = device.mqtt ? device.mqtt->dropped() - tally.droppedBefore : 0;
    printOut(clioutput::errorLine(device.port,
                                  QStringLiteral("Adapter %1 seit %2: %3 Telegramme, %4 veröffentlicht, %5 "
                                                 "zurückgehalten (%6 niedriger, %7 höher), %8 mit falscher "
                                                 "Prüfsumme, %9 verworfen.")
                                      .arg(topicName(device), TelegramLog::stamp(device.tallySince))
                                      .arg(tally.telegrams)
                                      .arg(tally.published)
                                      .arg(tally.heldLower + tally.heldHigher)
                                      .arg(tally.heldLower)
                                      .arg(tally.heldHigher)
                                      .arg(tally.badCheck)
                                      .arg(dropped))
                 .toUtf8() +
             '\n');
    startTally(device, QDateTime::currentDateTime());
}

DeviceResult listen(const QString &port, Watch &watch)
{
    DeviceWatch device(watch, port);
    device.result.serial = adapterpresence::serialOfPort(port);
    if (watch.options.follow && device.result.serial.isEmpty()) {
        device.result.error =
            QStringLiteral("--follow: kein Veltrana-Adapter mit Seriennummer an diesem Port.");
        return device.result;
    }
    if (!startMqtt(device) || !device.listener.open(port, &device.result.error))
        return device.result;
    if (watch.options.quiet)
        printOut(clioutput::errorLine(
                     port, QStringLiteral("Monitor für Adapter %1 gestartet.").arg(topicName(device)))
                     .toUtf8() +
                 '\n');
    startTally(device, QDateTime::currentDateTime());
    device.quiet.start();
    device.lastLook.start();
    while (!interrupt::requested()) {
        ObisTelegram telegram;
        QString lost;
        const TelegramListener::Status status = device.listener.next(pollMs, &telegram, &lost);
        countCheckFailures(device);
        switch (status) {
        case TelegramListener::Status::Lost:
            break;
        case TelegramListener::Status::Quiet:
            lost = absence(device);
            break;
        case TelegramListener::Status::Telegram:
            if (takeTelegram(device, telegram)) {
                device.result.ok = true;
                return device.result;
            }
            break;
        }
        if (!lost.isEmpty()) {
            const Rejoin rejoined = rejoin(device, lost);
            if (rejoined == Rejoin::Failed)
                return device.result;
            if (rejoined == Rejoin::Stopped)
                break;
            continue;
        }
        if (watch.options.timeoutSeconds > 0 &&
            device.quiet.elapsed() >= watch.options.timeoutSeconds * 1000LL) {
            device.result.error = QStringLiteral("kein Telegramm in %1 s (sendet das Gerät auf Protokoll 2?)")
                                      .arg(watch.options.timeoutSeconds);
            return device.result;
        }
        summarizeWhenDue(device);
        if (device.guard)
            device.guard->syncWhenDue();
    }
    device.result.ok = true; // stopped by the user
    return device.result;
}

// The state folder, made private to the service's user and group whatever the umask; false with the reason.
bool makeStateDir(const QString &folder, QString *error)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0750) == 0)
        ::chmod(path.constData(), 0750);
    else if (errno != EEXIST) {
        *error = QStringLiteral("--state-dir: %1 lässt sich nicht anlegen: %2")
                     .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isWritable()) {
        *error = QStringLiteral("--state-dir: %1 ist kein beschreibbarer Ordner.").arg(folder);
        return false;
    }
    return true;
}

// Each adapter's serial number is a level of its topics: one with "#", "+" or "/" would publish elsewhere.
bool serialsFitTopics(const QStringList &ports, QString *error)
{
    static const QRegularExpression unfit(QStringLiteral("[#+/\\s]"));
    for (const QString &port : ports) {
        const QString serial = adapterpresence::serialOfPort(port);
        if (serial.contains(unfit)) {
            *error =
                QStringLiteral("%1: Seriennummer „%2“ taugt nicht als MQTT-Themenebene (ohne #, + und /).")
                    .arg(port, serial);
            return false;
        }
    }
    return true;
}

// The log file, the state folder and the MQTT settings, checked before any port is opened; false with the
// reason.
bool prepare(Watch &watch, const QStringList &ports, QString *error)
{
    const CliOptions &options = watch.options;
    if (!options.output.isEmpty()) {
        watch.log = std::make_unique<TelegramLog>(options.output, options.daily);
        if (!watch.log->open(QDateTime::currentDateTime(), error))
            return false;
    }
    if (!options.stateDir.isEmpty() && !makeStateDir(options.stateDir, error))
        return false;
    if (options.mqttUrl.isEmpty())
        return true;
    watch.mqtt = true;
    if (!serialsFitTopics(ports, error))
        return false;
    watch.mqttSettings.sayConnected = options.quiet;
    if (!MqttPublisher::parseUrl(options.mqttUrl, &watch.mqttSettings)) {
        *error = QStringLiteral("--mqtt: „%1“ ist keine Broker-Adresse.").arg(options.mqttUrl);
        return false;
    }
    watch.mqttSettings.prefix = options.mqttPrefix;
    watch.mqttSettings.queueLimit = options.mqttQueue;
    if (!options.mqttCa.isEmpty()) {
        if (!QFileInfo(options.mqttCa).isReadable()) {
            *error = QStringLiteral("--mqtt-ca: %1 lässt sich nicht lesen.").arg(options.mqttCa);
            return false;
        }
        watch.mqttSettings.caFile = options.mqttCa;
    }
    // A service watches one adapter, whose own login comes first.
    const QString serial = options.serials.size() == 1 ? options.serials.first() : QString();
    return MqttPublisher::takeCredentials(options.mqttCredentials, serial, &watch.mqttSettings, error);
}

} // namespace

namespace monitorcommand {

QByteArray format(const QString &port, const QDateTime &time, const ObisTelegram &telegram, bool asJson)
{
    const QString stamp = TelegramLog::stamp(time);
    if (asJson) {
        QJsonArray values;
        for (const ObisValue &value : telegram.values) {
            QJsonObject object;
            object.insert(QStringLiteral("code"), value.code);
            object.insert(QStringLiteral("value"), jsonValue(value.value));
            object.insert(QStringLiteral("unit"), value.unit);
            values.append(object);
        }
        QJsonObject object;
        object.insert(QStringLiteral("port"), port);
        object.insert(QStringLiteral("time"), stamp);
        object.insert(QStringLiteral("identification"), telegram.identification);
        object.insert(QStringLiteral("values"), values);
        return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    }
    QString text = QStringLiteral("%1 %2 /%3\n").arg(stamp, port, telegram.identification);
    for (const ObisValue &value : telegram.values) {
        text += QStringLiteral("  %1 %2").arg(value.code, -8).arg(value.value);
        if (!value.unit.isEmpty())
            text += QLatin1Char(' ') + value.unit;
        text += QLatin1Char('\n');
    }
    return text.toUtf8();
}

int run(const CliOptions &options, const QStringList &ports)
{
    Watch watch{options, nullptr, false, MqttPublisher::Settings()};
    QString error;
    if (!prepare(watch, ports, &error))
        return clioutput::printUsageError(error);
    interrupt::install();
    const QList<DeviceResult> results =
        devicerunner::runAll(ports, [&watch](const QString &port) { return listen(port, watch); });
    // The telegrams are out already; what is left are the errors and the summary.
    return clioutput::print(results, false, options.manyDevices());
}

} // namespace monitorcommand
