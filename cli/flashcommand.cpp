#include "flashcommand.h"

#include "clidevice.h"
#include "clioutput.h"
#include "devicerunner.h"
#include "firmware/fwreporttext.h"
#include "firmware/fwthread.h"
#include "firmware/hexfilecheck.h"
#include "interrupt.h"
#include "readoutjson.h"
#include "settingsbackup.h"
#include "settingsrestore.h"
#include "writecommand.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QSerialPortInfo>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

const QString keysHint = QStringLiteral(
    "Halten Sie beide Tasten gedrückt für ca. 5-10 Sekunden. Sobald im Display \"Restart\" erscheint, "
    "lassen Sie die Tasten los. Das Firmware Update beginnt danach.");
const QString stoppedText = QStringLiteral("abgebrochen, der Port ist freigegeben");

constexpr int barWidth = 20;
constexpr int plainStep = 10; // without a terminal: a line every this many percent
constexpr int interruptPollMs = 100;
constexpr int reconnectPauseMs = 250; // between two connects while the device restarts
// After the silent probe the port stays closed this long: a bootloader announces itself when the port opens
// and must see the transfer's opening as a new one.
constexpr int closedAfterProbeMs = 300;

QString adapterSerial(const QString &port)
{
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (info.portName() == port || info.systemLocation() == port)
            return info.serialNumber();
    }
    return QString();
}

// The transfer by the firmware worker, as the dialog runs it: started by a queued call, its reports queued
// back to this thread's loop. False with the German reason when it failed or was stopped.
bool transfer(const QString &file, const QString &port, const flashcommand::Progress &progress,
              QString *error)
{
    QEventLoop loop;
    auto worker = std::make_unique<fwthread>();
    bool done = false;
    bool ended = false;
    QObject::connect(worker.get(), &fwthread::signalReportResult, &loop,
                     [&](enum_fwupdate_t status, uint8_t percent) {
                         if (ended)
                             return;
                         if (status == FWUPDATE_WAITING) {
                             progress(-1, keysHint);
                         } else if (status == FWUPDATE_PROGRESS) {
                             progress(percent, QString());
                         } else {
                             ended = true;
                             done = status == FWUPDATE_DONE;
                             if (done)
                                 progress(-1, reportText(status));
                             else
                                 *error = reportText(status);
                             loop.quit();
                         }
                     });
    QMetaObject::invokeMethod(worker.get(), "slotStartFirmwareUpdate", Qt::QueuedConnection,
                              Q_ARG(QString, port), Q_ARG(QString, file));
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (interrupt::requested())
            loop.quit();
    });
    watch.start(interruptPollMs);
    loop.exec();
    watch.stop();
    // Its destructor stops it and waits for its thread: then the port is released.
    worker.reset();
    if (!ended)
        *error = stoppedText;
    return done;
}

// The device after its restart, connected as info connects, or null when it stayed silent for the whole
// time-out (or the user stopped).
std::unique_ptr<CliDevice> reconnect(const QString &port, int timeoutSeconds, QString *error)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (interrupt::requested()) {
            *error = stoppedText;
            return nullptr;
        }
        auto device = std::make_unique<CliDevice>(port);
        QString ignored;
        if (device->connect(&ignored))
            return device;
        if (waited.elapsed() >= qint64(timeoutSeconds) * 1000) {
            *error = QStringLiteral("Gerät meldet sich nach dem Update nicht zurück (keine Antwort in %1 s).")
                         .arg(timeoutSeconds);
            return nullptr;
        }
        QThread::msleep(reconnectPauseMs);
    }
}

QJsonObject identityOf(const CliDevice &device)
{
    QJsonObject object;
    object.insert(QStringLiteral("firmware"), device.firmware());
    object.insert(QStringLiteral("variant"), variantName(device.variant()));
    object.insert(QStringLiteral("protocol"), device.protocol());
    return object;
}

// The settings read and saved before the flash.
struct Before
{
    bool present = false; // false: the device was waiting in its bootloader
    QMap<QString, QString> values;
};

bool readAndSave(const CliOptions &options, const flashcommand::Progress &progress, DeviceResult *result,
                 Before *before)
{
    CliDevice device(result->port);
    QString error;
    if (!device.connect(&error)) {
        if (!device.wasSilent()) {
            result->error = error;
            return false;
        }
        progress(-1, QStringLiteral("keine Antwort vor dem Update: das Gerät wartet im Bootloader, ohne "
                                    "Sicherung und ohne Wiederherstellung der Einstellungen."));
        QThread::msleep(closedAfterProbeMs);
        return true;
    }
    result->firmwareBefore = device.firmware();
    result->variant = variantName(device.variant());
    QJsonObject object = identityOf(device);
    if (!device.readSettings(&before->values, &result->error) ||
        !readoutjson::valuesToJson(before->values, &object, &result->error)) {
        result->error += QStringLiteral(" Nichts geflasht.");
        return false;
    }
    object.insert(QStringLiteral("port"), result->port);
    if (!result->serial.isEmpty())
        object.insert(QStringLiteral("serial"), result->serial);
    const QString path =
        settingsbackup::pathFor(options, result->serial, result->port, QDateTime::currentDateTimeUtc());
    if (!settingsbackup::write(path, object, &result->error))
        return false;
    result->backup = path;
    before->present = true;
    progress(-1, QStringLiteral("Einstellungen gesichert: %1").arg(path));
    return true;
}

// After the restart: the settings read again, what differs written back (or only shown).
bool restore(const CliOptions &options, CliDevice &device, const Before &before, DeviceResult *result)
{
    QMap<QString, QString> now;
    if (!device.readSettings(&now, &result->error)) {
        result->error += QStringLiteral(" Sicherung: %1").arg(result->backup);
        return false;
    }
    const settingsrestore::Plan plan = settingsrestore::plan(before.values, now, device.variant());
    for (const settingsrestore::Difference &grown : plan.kept)
        result->text +=
            QStringLiteral("Zählerstand weitergezählt, bleibt: %1\n").arg(settingsrestore::line(grown));
    if (plan.writes.isEmpty()) {
        result->text += QStringLiteral("Einstellungen erhalten, nichts zurückgeschrieben.\n");
        return true;
    }
    if (options.noRestore) {
        result->text += QStringLiteral("Abweichungen (--no-restore, nicht zurückgeschrieben):\n");
        for (const settingsrestore::Difference &difference : plan.writes)
            result->text += settingsrestore::line(difference) + QLatin1Char('\n');
        return true;
    }
    result->text += QStringLiteral("Einstellungen zurückgeschrieben:\n");
    for (const settingsrestore::Difference &difference : plan.writes) {
        DeviceResult written;
        if (!writecommand::writeAll(device, {{difference.key, difference.saved}}, &written)) {
            result->error =
                QStringLiteral("Wiederherstellung: %1. Sicherung: %2").arg(written.error, result->backup);
            return false;
        }
        result->changes << settingsrestore::line(difference);
        result->text += settingsrestore::line(difference) + QLatin1Char('\n');
    }
    return true;
}

void fillJson(DeviceResult *result)
{
    QJsonObject &json = result->json;
    json.insert(QStringLiteral("firmware_before"), result->firmwareBefore);
    json.insert(QStringLiteral("firmware_after"), result->firmwareAfter);
    json.insert(QStringLiteral("variant"), result->variant);
    json.insert(QStringLiteral("backup"), result->backup);
    json.insert(QStringLiteral("changes"), QJsonArray::fromStringList(result->changes));
}

// Progress lines of all devices on one terminal or log, from their threads.
class ProgressPrinter
{
public:
    explicit ProgressPrinter(const QStringList &ports)
        : m_ports(ports), m_terminal(clioutput::stdoutIsTerminal())
    {
        for (int i = 0; i < ports.size(); ++i) {
            m_percents << 0;
            m_printed << -1;
        }
    }

    flashcommand::Progress forPort(const QString &port)
    {
        const int index = m_ports.indexOf(port);
        return [this, index](int percent, const QString &line) { report(index, percent, line); };
    }

    void end()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_barShown)
            std::fputs("\n", stdout);
        m_barShown = false;
        std::fflush(stdout);
    }

private:
    void report(int index, int percent, const QString &line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const QString &port = m_ports.at(index);
        if (percent < 0) {
            if (m_barShown)
                std::fputs("\n", stdout);
            m_barShown = false;
            say(QStringLiteral("%1: %2").arg(port, line));
            return;
        }
        m_percents[index] = percent;
        if (m_terminal) {
            std::fprintf(stdout, "\r%s", flashcommand::progressBar(m_ports, m_percents).toUtf8().constData());
            std::fflush(stdout);
            m_barShown = true;
        } else if (m_printed.at(index) < 0 || percent / plainStep != m_printed.at(index) / plainStep) {
            m_printed[index] = percent;
            say(QStringLiteral("%1: %2 %").arg(port).arg(percent));
        }
    }

    static void say(const QString &line)
    {
        std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
        std::fflush(stdout);
    }

    const QStringList m_ports;
    const bool m_terminal;
    std::mutex m_mutex;
    QList<int> m_percents;
    QList<int> m_printed;
    bool m_barShown = false;
};

} // namespace

namespace flashcommand {

QString progressBar(const QStringList &ports, const QList<int> &percents)
{
    QStringList parts;
    for (int i = 0; i < ports.size(); ++i) {
        const int percent = qBound(0, percents.value(i), 100);
        const int filled = percent * barWidth / 100;
        parts << QStringLiteral("%1 [%2%3] %4 %")
                     .arg(ports.at(i), QString(filled, QLatin1Char('#')),
                          QString(barWidth - filled, QLatin1Char(' ')))
                     .arg(percent, 3);
    }
    return parts.join(QStringLiteral("  "));
}

DeviceResult flashDevice(const CliOptions &options, const QString &port, const Progress &progressGiven)
{
    qRegisterMetaType<enum_fwupdate_t>("enum_fwupdate_t");
    qRegisterMetaType<uint8_t>("uint8_t");
    const Progress progress = progressGiven ? progressGiven : [](int, const QString &) {};
    QElapsedTimer clock;
    clock.start();
    DeviceResult result;
    result.port = port;
    result.serial = adapterSerial(port);
    const auto finish = [&]() {
        fillJson(&result);
        result.durationMs = clock.elapsed();
        return result;
    };

    Before before;
    if (!readAndSave(options, progress, &result, &before))
        return finish();
    if (interrupt::requested()) {
        result.error = stoppedText;
        return finish();
    }
    if (!transfer(options.file, port, progress, &result.error))
        return finish();

    const std::unique_ptr<CliDevice> device = reconnect(port, options.restartTimeoutSeconds, &result.error);
    if (!device)
        return finish();
    result.firmwareAfter = device->firmware();
    result.variant = variantName(device->variant());
    result.text += QStringLiteral("Firmware: %1 -> %2\n")
                       .arg(before.present ? result.firmwareBefore : QStringLiteral("(unbekannt)"),
                            result.firmwareAfter);
    if (!result.backup.isEmpty())
        result.text += QStringLiteral("Sicherung: %1\n").arg(result.backup);
    if (!options.expectVersion.isEmpty() && result.firmwareAfter != options.expectVersion) {
        result.error = QStringLiteral("Firmware %1 statt der erwarteten %2 nach dem Update.")
                           .arg(result.firmwareAfter, options.expectVersion);
        return finish();
    }
    if (!before.present) {
        result.text += QStringLiteral("Ohne Sicherung: das Gerät wartete schon im Bootloader.\n");
        result.ok = true;
        return finish();
    }
    result.ok = restore(options, *device, before, &result);
    return finish();
}

int checkBeforeFlash(const CliOptions &options, int deviceCount)
{
    const HexCheckResult check = checkHexFile(options.file);
    if (!check.ok) {
        std::fprintf(stderr, "%s\n", clioutput::errorLine(options.file, check.message).toUtf8().constData());
        return clioutput::UsageError;
    }
    QString error;
    if (!settingsbackup::checkWritable(options, deviceCount, &error))
        return clioutput::printUsageError(error);
    return clioutput::Success;
}

int run(const CliOptions &options, const QStringList &ports)
{
    if (const int status = checkBeforeFlash(options, ports.size()); status != clioutput::Success)
        return status;

    interrupt::install();
    ProgressPrinter printer(ports);
    const QList<DeviceResult> results = devicerunner::runAll(
        ports, [&](const QString &port) { return flashDevice(options, port, printer.forPort(port)); });
    printer.end();
    return clioutput::print(results, false, options.manyDevices());
}

} // namespace flashcommand
