#include "devicerunner.h"

#include <QThread>

#include <memory>
#include <vector>

namespace devicerunner {

QList<DeviceResult> runAll(const QStringList &ports, const std::function<DeviceResult(const QString &)> &job)
{
    QList<DeviceResult> results;
    for (int i = 0; i < ports.size(); ++i)
        results.append(DeviceResult());
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < ports.size(); ++i) {
        // Each thread writes only its own slot of `results`; the list is not resized while they run.
        DeviceResult *slot = &results[i];
        const QString port = ports.at(i);
        threads.emplace_back(QThread::create([slot, port, &job] {
            *slot = job(port);
            slot->port = port;
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        thread->wait();
    return results;
}

} // namespace devicerunner
