#include "stationmode.h"

#include "clioutput.h"
#include "devicethread.h"
#include "interrupt.h"
#include "listcommand.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSet>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <list>
#include <memory>

namespace {

// How often the adapters are listed; a plug-in is served within this time.
constexpr int pollMs = 250;

struct Serving
{
    QString port;
    QString serial;
    std::unique_ptr<DeviceThread> thread;
    DeviceResult result;
    std::atomic<bool> done{false};
};

void say(std::FILE *stream, const QString &line)
{
    std::fprintf(stream, "%s\n", line.toUtf8().constData());
    std::fflush(stream);
}

QString key(const PortEntry &entry)
{
    return entry.portName + QLatin1Char('\n') + entry.serialNumber;
}

// Prints a finished device: its text or object, then its end line; errors on standard error as well.
void reportEnd(const CliOptions &options, const DeviceResult &result)
{
    const QString name = clioutput::deviceName(result.port, result.serial);
    std::FILE *lines = options.json ? stderr : stdout;
    if (options.json) {
        const QJsonDocument object = QJsonDocument::fromJson(clioutput::json({result}, false));
        say(stdout, QString::fromUtf8(object.toJson(QJsonDocument::Compact)));
    } else if (!result.text.isEmpty()) {
        // Devices end in any order: the text goes under the device's name, as for several ports.
        std::fputs(QStringLiteral("== %1\n%2").arg(name, result.text).toUtf8().constData(), stdout);
    }
    if (result.ok) {
        say(lines, QStringLiteral("%1: fertig, erfolgreich (%2 ms)").arg(name).arg(result.durationMs));
    } else {
        say(lines, QStringLiteral("%1: fertig, fehlgeschlagen").arg(name));
        say(stderr, clioutput::errorLine(result));
    }
}

} // namespace

namespace stationmode {

int serve(const CliOptions &options, const devicerunner::Job &job)
{
    interrupt::install();
    devicerunner::start();
    std::FILE *lines = options.json ? stderr : stdout;
    say(lines, QStringLiteral("Warte auf Veltrana-Geräte (Strg+C beendet)."));
    std::list<Serving> serving;
    QList<DeviceResult> results;
    QSet<QString> present; // the adapters of the last listing: a plug-in is one not in it
    int started = 0;
    QElapsedTimer idle;
    idle.start();
    bool accepting = true;
    bool listingFailed = false; // no D2XX layer: a set-up error, whatever was served before
    while (true) {
        if (interrupt::requested() || (options.count > 0 && started >= options.count) ||
            (options.timeoutSeconds > 0 && idle.elapsed() >= options.timeoutSeconds * 1000LL))
            accepting = false;
        for (auto it = serving.begin(); it != serving.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread->join();
            results.append(it->result);
            reportEnd(options, it->result);
            it = serving.erase(it);
            idle.restart();
        }
        if (!accepting && serving.empty())
            break;
        if (!serving.empty())
            idle.restart();
        if (accepting) {
            QList<PortEntry> found;
            QString error;
            if (!listcommand::veltranaPorts(&found, &error)) {
                say(stderr, clioutput::errorLine(QString(), error));
                accepting = false;
                listingFailed = true;
                continue;
            }
            QSet<QString> now;
            for (const PortEntry &entry : found) {
                if (!options.serials.isEmpty() && !options.serials.contains(entry.serialNumber))
                    continue;
                now.insert(key(entry));
                if (present.contains(key(entry)) || (options.count > 0 && started >= options.count))
                    continue;
                bool busy = false;
                for (const Serving &each : serving)
                    busy = busy || each.port == entry.portName;
                if (busy)
                    continue;
                devicerunner::setSerial(entry.portName, entry.serialNumber);
                serving.emplace_back();
                Serving *slot = &serving.back();
                slot->port = entry.portName;
                slot->serial = entry.serialNumber;
                slot->thread = std::make_unique<DeviceThread>([slot, &job] {
                    slot->result = devicerunner::runOne(slot->port, job);
                    slot->done = true;
                });
                ++started;
                idle.restart();
                say(lines,
                    QStringLiteral("%1: gestartet").arg(clioutput::deviceName(slot->port, slot->serial)));
                slot->thread->start();
            }
            present = now;
        }
        QThread::msleep(pollMs);
    }
    const QString summary = clioutput::summaryLine(results);
    say(lines, summary);
    return listingFailed ? int(clioutput::UsageError) : clioutput::exitCode(results);
}

} // namespace stationmode
