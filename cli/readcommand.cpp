/*
 * Implements the info and read commands: each connects to a device, collects its identity and, for
 * read, its settings as JSON, and derives the plain text from that same JSON. runInfo() and
 * runRead() hand the per-port functions to devicerunner::runAll() and print what comes back. A
 * failed device is reported through its DeviceResult, whose ok is set as the last step only.
 */
#include "readcommand.h"

#include "clidevice.h"
#include "clioutput.h"
#include "devicerunner.h"
#include "settings/readoutjson.h"

#include <QSaveFile>

namespace {

void identity(const CliDevice &device, QJsonObject *object)
{
    object->insert(QStringLiteral("firmware"), device.firmware());
    object->insert(QStringLiteral("variant"), variantName(device.variant()));
    object->insert(QStringLiteral("protocol"), device.protocol());
}

} // namespace

namespace readcommand {

DeviceResult info(const QString &port)
{
    DeviceResult result;
    CliDevice device(port);
    if (!device.connect(&result.error))
        return result;
    device.describe(&result);
    identity(device, &result.json);
    result.text = readoutjson::valuesToText(result.json);
    result.ok = true;
    return result;
}

DeviceResult read(const QString &port)
{
    DeviceResult result;
    CliDevice device(port);
    if (!device.connect(&result.error))
        return result;
    device.describe(&result);
    identity(device, &result.json);
    QMap<QString, QString> values;
    // The settings are added to the object that already holds the identity, so a failure in either
    // call leaves a partly filled object, which is emptied below. What describe() put into the
    // result stays, and so does the error.
    if (!device.readSettings(&values, &result.error) ||
        !readoutjson::valuesToJson(values, &result.json, &result.error)) {
        result.json = QJsonObject(); // half a readout is no result
        return result;
    }
    result.text = readoutjson::valuesToText(result.json);
    result.ok = true;
    return result;
}

DeviceResult infoJob(const CliOptions &, const QString &port)
{
    return info(port);
}

DeviceResult readJob(const CliOptions &, const QString &port)
{
    return read(port);
}

int runInfo(const CliOptions &options, const QStringList &ports)
{
    return clioutput::print(devicerunner::runAll(ports, info), options.json, options.manyDevices());
}

int runRead(const CliOptions &options, const QStringList &ports)
{
    // Unless every device succeeded, the output file is not touched and the results are only
    // printed.
    const QList<DeviceResult> results = devicerunner::runAll(ports, read);
    // The path was checked before any device was touched; this is what can still go wrong.
    if (!options.output.isEmpty() && clioutput::exitCode(results) == clioutput::Success) {
        // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed
        // write leaves an earlier readout as it was.
        QSaveFile file(options.output);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(clioutput::json(results, options.manyDevices())) < 0 || !file.commit()) {
            // The devices have been read by now, so the results are still printed before the file
            // error decides the exit code.
            clioutput::print(results, options.json, options.manyDevices());
            return clioutput::printUsageError(QStringLiteral("%1: kann nicht geschrieben werden (%2).")
                                                  .arg(options.output, file.errorString()));
        }
    }
    return clioutput::print(results, options.json, options.manyDevices());
}

} // namespace readcommand
