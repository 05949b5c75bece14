#pragma once

#include "deviceresult.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace clioutput {

// Exit status: 0 all succeeded, 1 a device failed, 2 usage, file or set-up error.
enum ExitCode
{
    Success = 0,
    DeviceFailed = 1,
    UsageError = 2
};

QString errorLine(const QString &port, const QString &reason);
// "ttyUSB0 (FT1234AB)", or the port alone when the serial number is unknown.
QString deviceName(const QString &port, const QString &serial);
// A failed device's line for standard error: its name with the serial number, then the reason.
QString errorLine(const DeviceResult &result);
// "2 von 3 Geräten erfolgreich." and which failed.
QString summaryLine(const QList<DeviceResult> &results);
// One device's object with its port and serial (its error as "error" when it failed), or the array of all
// for several devices.
QByteArray json(const QList<DeviceResult> &results, bool manyDevices);
int exitCode(const QList<DeviceResult> &results);

// Prints the results in the order given: text (or JSON) on stdout, one error line per failed device on
// stderr, then the summary line when stdout is a terminal. Returns the exit status.
int print(const QList<DeviceResult> &results, bool asJson, bool manyDevices);

// A usage, file or set-up error before any device is touched: "veltrana-cli: " and the reason on stderr.
// Returns UsageError.
int printUsageError(const QString &reason);

// The way out of a pending entry the tool refuses to use, appended to the reason.
QString discardHint();
// The lines flash and restore print about the pending entry and the backup they used, each ending in a
// newline: the entry closed by --discard-pending; a backup whose time lies ahead of the clock.
QString pendingDiscardedLine();
QString backupInFutureLine(const QString &backup);

// Whether standard output is a terminal.
bool stdoutIsTerminal();

} // namespace clioutput
