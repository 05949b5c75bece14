/*
 * Turns the command line's device choice into a list of ports without opening any of them.
 * resolve() gathers targets from the port names and paths, then the serial numbers, then all
 * adapters, and passes each through one lambda that drops ports already listed. portOfPath()
 * serves it for arguments that contain a slash. On failure the target list may already hold
 * earlier entries, so only the return value tells whether it is complete.
 */
#include "portselection.h"

#include "link/gasports.h"
#include "listcommand.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace {

// Bounds the walk in portOfPath(), so links that point at each other end in false instead of
// looping forever.
constexpr int maxLinkSteps = 16;

} // namespace

namespace portselection {

bool portOfPath(const QString &path, QString *port)
{
    const QList<QSerialPortInfo> available = QSerialPortInfo::availablePorts();
    // Never realpath(): it is a link chain to compare step by step (see the test notes on umockdev).
    QString current = path;
    // The path is compared before its link is followed, so a device path given directly matches in
    // the first step. For a link to /dev/ttyUSB0, step 0 finds no match and moves on, and step 1
    // matches. *port stays untouched on false.
    for (int step = 0; step < maxLinkSteps; ++step) {
        for (const QSerialPortInfo &info : available) {
            if (info.systemLocation() == current) {
                *port = info.portName();
                return true;
            }
        }
        const QFileInfo link(current);
        if (!link.isSymLink())
            return false;
        current = link.symLinkTarget();
    }
    return false;
}

bool resolve(const CliOptions &options, QList<Target> *targets, QString *error)
{
    // The first entry for a port wins, along with the serial number it was added with.
    const auto add = [targets](const QString &port, const QString &serial) {
        for (const Target &target : *targets) {
            if (target.port == port)
                return;
        }
        targets->append({port, serial});
    };
    if (!options.ports.isEmpty()) {
        for (const QString &given : options.ports) {
            QString port = given;
            if (given.contains(QLatin1Char('/')) && !portOfPath(given, &port)) {
                *error = QStringLiteral("--port %1: kein serieller Port.").arg(given);
                return false;
            }
            add(port, adapterSerial(port));
        }
    }
    // Ports given by name or path alone need no search for adapters, so a failing search cannot
    // stop them.
    if (options.serials.isEmpty() && !options.all)
        return true;
    QList<PortEntry> found;
    if (!listcommand::veltranaPorts(&found, error))
        return false;
    for (const QString &serial : options.serials) {
        bool known = false;
        // No break after a match: every port that carries this serial number is added.
        for (const PortEntry &entry : found) {
            if (entry.serialNumber == serial) {
                add(entry.portName, entry.serialNumber);
                known = true;
            }
        }
        if (!known) {
            *error = QStringLiteral("--serial %1: kein Veltrana-Adapter mit dieser Seriennummer gefunden.")
                         .arg(serial);
            return false;
        }
    }
    if (options.all) {
        for (const PortEntry &entry : found)
            add(entry.portName, entry.serialNumber);
        if (found.isEmpty()) {
            *error = QStringLiteral("--all: keine Veltrana gefunden.");
            return false;
        }
    }
    return true;
}

} // namespace portselection
