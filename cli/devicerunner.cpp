#include "devicerunner.h"

#include "devicethread.h"

#include <QElapsedTimer>
#include <QMap>

#include <memory>
#include <mutex>
#include <vector>

namespace {

std::mutex serialsMutex;
QMap<QString, QString> serials;
devicerunner::FinishedHandler finishedHandler;
devicerunner::StartHandler startHandler;
std::once_flag started;

} // namespace

namespace devicerunner {

QList<DeviceResult> runAll(const QStringList &ports, const Job &job)
{
    start();
    QList<DeviceResult> results;
    for (int i = 0; i < ports.size(); ++i)
        results.append(DeviceResult());
    // Every thread is joined however this function is left.
    std::vector<std::unique_ptr<DeviceThread>> threads;
    threads.reserve(size_t(ports.size()));
    for (int i = 0; i < ports.size(); ++i) {
        // Each thread writes only its own slot of `results`; the list is not resized while they run.
        DeviceResult *slot = &results[i];
        const QString port = ports.at(i);
        threads.push_back(std::make_unique<DeviceThread>([slot, port, &job] { *slot = runOne(port, job); }));
        // A system out of threads (a busy machine): the device fails with a reason instead of not at all.
        if (!threads.back()->start()) {
            slot->port = port;
            slot->serial = serialOf(port);
            slot->error = QStringLiteral("kein Thread für dieses Gerät (das System hat keine mehr frei).");
        }
    }
    for (const auto &thread : threads)
        thread->join();
    return results;
}

DeviceResult runOne(const QString &port, const Job &job)
{
    QElapsedTimer clock;
    clock.start();
    DeviceResult result = job(port);
    result.port = port;
    if (result.serial.isEmpty())
        result.serial = serialOf(port);
    result.durationMs = clock.elapsed();
    if (finishedHandler)
        finishedHandler(result);
    return result;
}

void setFinishedHandler(FinishedHandler handler)
{
    finishedHandler = std::move(handler);
}

void setStartHandler(StartHandler handler)
{
    startHandler = std::move(handler);
}

void start()
{
    std::call_once(started, [] {
        if (startHandler)
            startHandler();
    });
}

void setSerial(const QString &port, const QString &serial)
{
    std::lock_guard<std::mutex> lock(serialsMutex);
    serials.insert(port, serial);
}

QString serialOf(const QString &port)
{
    std::lock_guard<std::mutex> lock(serialsMutex);
    return serials.value(port);
}

} // namespace devicerunner
