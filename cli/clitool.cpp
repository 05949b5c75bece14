#include "clitool.h"

#include "applycommand.h"
#include "clioptions.h"
#include "clioutput.h"
#include "devicerunner.h"
#include "flashcommand.h"
#include "listcommand.h"
#include "monitorcommand.h"
#include "readcommand.h"
#include "writecommand.h"

#include <QLoggingCategory>
#include <QSaveFile>

#include <cstdio>

namespace {

int usage(const QString &reason)
{
    std::fprintf(stderr, "veltrana-cli: %s\n", reason.toUtf8().constData());
    return clioutput::UsageError;
}

// --port as given, or every Veltrana port for --all.
bool targetPorts(const CliOptions &options, QStringList *ports, QString *error)
{
    if (!options.all) {
        *ports = options.ports;
        return true;
    }
    QList<PortEntry> found;
    if (!listcommand::veltranaPorts(&found, error))
        return false;
    for (const PortEntry &entry : found)
        ports->append(entry.portName);
    if (ports->isEmpty()) {
        *error = QStringLiteral("--all: keine Veltrana gefunden.");
        return false;
    }
    return true;
}

int readCommand(const CliOptions &options, const QStringList &ports)
{
    const QList<DeviceResult> results = devicerunner::runAll(ports, readcommand::read);
    if (!options.output.isEmpty() && clioutput::exitCode(results) == clioutput::Success) {
        QSaveFile file(options.output);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(clioutput::json(results, options.manyDevices())) < 0 || !file.commit()) {
            clioutput::print(results, options.json, options.manyDevices());
            return usage(QStringLiteral("%1: kann nicht geschrieben werden (%2).")
                             .arg(options.output, file.errorString()));
        }
    }
    return clioutput::print(results, options.json, options.manyDevices());
}

} // namespace

namespace clitool {

int run(const QStringList &arguments)
{
    // The core's diagnostics (every firmware line sent, "RECEIVED!") are not for scripts: standard error
    // carries only one line per failure. QT_LOGGING_RULES brings them back.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const ParseOutcome parsed = clioptions::parse(arguments);
    switch (parsed.kind) {
    case ParseOutcome::Help:
    case ParseOutcome::Version:
        std::fputs(
            (parsed.text + (parsed.text.endsWith(QLatin1Char('\n')) ? QString() : QStringLiteral("\n")))
                .toUtf8()
                .constData(),
            stdout);
        return clioutput::Success;
    case ParseOutcome::UsageError:
        return usage(parsed.text);
    case ParseOutcome::Run:
        break;
    }
    const CliOptions &options = parsed.options;
    if (options.command == QLatin1String("list"))
        return listcommand::run(options.json);

    QStringList ports;
    QString error;
    if (!targetPorts(options, &ports, &error))
        return usage(error);

    if (options.command == QLatin1String("info"))
        return clioutput::print(devicerunner::runAll(ports, readcommand::info), options.json,
                                options.manyDevices());
    if (options.command == QLatin1String("read"))
        return readCommand(options, ports);
    if (options.command == QLatin1String("write"))
        return clioutput::print(devicerunner::runAll(ports,
                                                     [&options](const QString &port) {
                                                         return writecommand::write(port,
                                                                                    options.assignments);
                                                     }),
                                false, options.manyDevices());
    if (options.command == QLatin1String("apply")) {
        QMap<QString, applycommand::Wanted> wanted;
        if (!applycommand::load(options.file, ports, &wanted, &error))
            return usage(error);
        return clioutput::print(devicerunner::runAll(ports,
                                                     [&](const QString &port) {
                                                         return applycommand::apply(port, wanted.value(port),
                                                                                    options.withMeterReading);
                                                     }),
                                false, options.manyDevices());
    }
    if (options.command == QLatin1String("flash"))
        return flashcommand::run(options, ports);
    if (options.command == QLatin1String("monitor"))
        return monitorcommand::run(options, ports);
    return usage(QStringLiteral("Unbekannter Befehl „%1“.").arg(options.command));
}

} // namespace clitool
