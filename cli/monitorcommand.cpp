#include "monitorcommand.h"

#include "clioutput.h"
#include "devicerunner.h"
#include "interrupt.h"
#include "telegram/telegramlistener.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>
#include <mutex>

namespace {

// How often Ctrl-C and --timeout are looked at while the device is quiet.
constexpr int pollMs = 100;

std::mutex outputMutex; // devices print from their own threads, a telegram at a time

QJsonValue jsonValue(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?$"));
    if (decimal.match(text).hasMatch())
        return text.toDouble();
    return text;
}

DeviceResult listen(const QString &port, const CliOptions &options)
{
    DeviceResult result;
    TelegramListener listener;
    if (!listener.open(port, &result.error))
        return result;
    int received = 0;
    QElapsedTimer quiet;
    quiet.start();
    while (!interrupt::requested()) {
        ObisTelegram telegram;
        switch (listener.next(pollMs, &telegram, &result.error)) {
        case TelegramListener::Status::Lost:
            return result;
        case TelegramListener::Status::Quiet:
            break;
        case TelegramListener::Status::Telegram: {
            const QByteArray text =
                monitorcommand::format(port, QDateTime::currentDateTime(), telegram, options.json);
            {
                std::lock_guard<std::mutex> lock(outputMutex);
                std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
                std::fflush(stdout);
            }
            quiet.restart();
            if (options.count > 0 && ++received >= options.count) {
                result.ok = true;
                return result;
            }
            break;
        }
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

} // namespace

namespace monitorcommand {

QByteArray format(const QString &port, const QDateTime &time, const ObisTelegram &telegram, bool asJson)
{
    const QString stamp = time.toString(Qt::ISODateWithMs);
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
    interrupt::install();
    const QList<DeviceResult> results =
        devicerunner::runAll(ports, [&options](const QString &port) { return listen(port, options); });
    // The telegrams are out already; what is left are the errors and the summary.
    return clioutput::print(results, false, options.manyDevices());
}

} // namespace monitorcommand
