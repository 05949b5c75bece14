#include "devicerunner.h"

#include <QElapsedTimer>
#include <QMap>
#include <QThread>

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
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < ports.size(); ++i) {
        // Each thread writes only its own slot of `results`; the list is not resized while they run.
        DeviceResult *slot = &results[i];
        const QString port = ports.at(i);
        threads.emplace_back(QThread::create([slot, port, &job] { *slot = runOne(port, job); }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        thread->wait();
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
