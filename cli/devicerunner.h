#pragma once

#include "deviceresult.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace devicerunner {

using Job = std::function<DeviceResult(const QString &port)>;
using FinishedHandler = std::function<void(const DeviceResult &result)>;
using StartHandler = std::function<void()>;

// Runs `job` for every port at the same time, each in a thread of its own (a job opens and uses its port in
// that thread only), and returns when all have ended; the results stand in the order of `ports`. Calls
// start() first.
QList<DeviceResult> runAll(const QStringList &ports, const Job &job);

// Runs `job` for one port in the calling thread. Fills the result's port, serial (when the job did not) and
// duration, then hands it to the finished handler before returning it.
DeviceResult runOne(const QString &port, const Job &job);

// Called with each device's result as soon as it ends, in the device's thread (the report file writes it
// there, so that an interrupted run keeps what it did). Set once before the devices start.
void setFinishedHandler(FinishedHandler handler);

// Called once, right before the run's first device is touched: after the command's own checks, so that a call
// they refuse leaves no trace (the report file is created there). Set once before the devices start.
void setStartHandler(StartHandler handler);
// Calls the start handler unless it ran already. runAll calls it; a station calls it as it begins to wait.
void start();

// The adapter serial number of a port, as the selection found it; empty when unknown. Thread-safe.
void setSerial(const QString &port, const QString &serial);
QString serialOf(const QString &port);

} // namespace devicerunner
