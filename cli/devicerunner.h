#pragma once

#include "deviceresult.h"

#include <QList>
#include <QStringList>

#include <functional>

namespace devicerunner {

// Runs `job` for every port at the same time, each in a thread of its own (a job opens and uses its port in
// that thread only), and returns when all have ended; the results stand in the order of `ports`.
QList<DeviceResult> runAll(const QStringList &ports, const std::function<DeviceResult(const QString &)> &job);

} // namespace devicerunner
