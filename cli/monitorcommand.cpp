#include "monitorcommand.h"

#include "clidevice.h"
#include "clioutput.h"
#include "devicerunner.h"
#include "interrupt.h"
#include "link/adapterpresence.h"
#include "link/devicevariant.h"
#include "monitorclock.h"
#include "mqttpublisher.h"
#include "telegram/telegramlistener.h"
#include "telegram/telegramlog.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>
#include <memory>
#include <mutex>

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
    MonitorClock clock;
    std::unique_ptr<TelegramLog> log;
    bool mqtt = false;
    MqttPublisher::Settings mqttSettings;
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

DeviceResult listen(const QString &port, Watch &watch)
{
    const CliOptions &options = watch.options;
    DeviceResult result;
    result.serial = adapterpresence::serialOfPort(port);
    if (options.follow && result.serial.isEmpty()) {
        result.error = QStringLiteral("--follow: kein Veltrana-Adapter mit Seriennummer an diesem Port.");
        return result;
    }
    std::unique_ptr<MqttPublisher> mqtt;
    if (watch.mqtt) {
        mqtt = std::make_unique<MqttPublisher>(watch.mqttSettings,
                                               result.serial.isEmpty() ? port : result.serial,
                                               [](const QString &line) { printError(line); });
        // The discovery's model and firmware, when the device answers (on protocol 2 it does, on line
        // setting 2); a device that does not is published as a plain Veltrana.
        CliDevice device(port);
        QString ignored;
        if (device.connect(&ignored))
            mqtt->setModel(QStringLiteral("Veltrana %1").arg(variantName(device.variant())),
                           device.firmware());
        if (!mqtt->start(&result.error))
            return result;
    }
    TelegramListener listener;
    if (!listener.open(port, &result.error))
        return result;
    QString current = port;
    int received = 0;
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer lastLook;
    lastLook.start();
    while (!interrupt::requested()) {
        ObisTelegram telegram;
        QString lost;
        switch (listener.next(pollMs, &telegram, &lost)) {
        case TelegramListener::Status::Lost:
            break;
        case TelegramListener::Status::Quiet:
            if (lastLook.elapsed() >= presenceCheckMs) {
                lastLook.restart();
                if (!adapterpresence::portListed(current))
                    lost = QStringLiteral("Adapter abgezogen.");
            }
            break;
        case TelegramListener::Status::Telegram: {
            const QDateTime now = watch.clock.now();
            printOut(monitorcommand::format(current, now, telegram, options.json));
            writeLog(watch, TelegramLog::recordsOf(telegram, now, result.serial, current));
            if (mqtt)
                mqtt->publishState(telegram, TelegramLog::stamp(now));
            quiet.restart();
            if (options.count > 0 && ++received >= options.count) {
                result.ok = true;
                return result;
            }
            break;
        }
        }
        if (!lost.isEmpty()) {
            listener.close();
            if (mqtt)
                mqtt->setAvailable(false);
            if (!options.follow) {
                result.error = lost;
                return result;
            }
            const QDateTime went = watch.clock.now();
            printError(
                clioutput::errorLine(current, QStringLiteral("Adapter %1 getrennt um %2 (%3); warte auf ihn.")
                                                  .arg(result.serial, TelegramLog::stamp(went),
                                                       lost.chopped(lost.endsWith('.')))));
            const QString back = waitForAdapter(result.serial, listener);
            if (back.isEmpty())
                break; // stopped by the user while waiting
            const QDateTime cameBack = watch.clock.now();
            printError(
                clioutput::errorLine(back, QStringLiteral("Adapter %1 wieder da um %2 (vorher %3).")
                                               .arg(result.serial, TelegramLog::stamp(cameBack), current)));
            writeLog(watch, {TelegramLog::gapRecord(went, cameBack, result.serial, back)});
            if (mqtt)
                mqtt->setAvailable(true);
            current = back;
            quiet.restart();
            lastLook.restart();
            continue;
        }
        if (options.timeoutSeconds > 0 && quiet.elapsed() >= options.timeoutSeconds * 1000LL) {
            result.error = QStringLiteral("kein Telegramm in %1 s (sendet das Gerät auf Protokoll 2?)")
                               .arg(options.timeoutSeconds);
            return result;
        }
    }
    result.ok = true; // stopped by the user
    return result;
}

// The log file and the MQTT settings, checked before any port is opened; false with the reason.
bool prepare(Watch &watch, QString *error)
{
    const CliOptions &options = watch.options;
    if (!options.output.isEmpty()) {
        watch.log = std::make_unique<TelegramLog>(options.output, options.daily);
        if (!watch.log->open(watch.clock.now(), error))
            return false;
    }
    if (options.mqttUrl.isEmpty())
        return true;
    watch.mqtt = true;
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
    return MqttPublisher::takeCredentials(options.mqttCredentials, &watch.mqttSettings, error);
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
    Watch watch{options, MonitorClock(), nullptr, false, MqttPublisher::Settings()};
    QString error;
    if (!prepare(watch, &error))
        return clioutput::printUsageError(error);
    interrupt::install();
    const QList<DeviceResult> results =
        devicerunner::runAll(ports, [&watch](const QString &port) { return listen(port, watch); });
    // The telegrams are out already; what is left are the errors and the summary.
    return clioutput::print(results, false, options.manyDevices());
}

} // namespace monitorcommand
