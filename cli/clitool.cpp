#include "clitool.h"

#include "clioptions.h"
#include "clioutput.h"
#include "commandtable.h"
#include "listcommand.h"

#include <QLoggingCategory>

#include <cstdio>

namespace {

// --port as given, or every Veltrana port for --all; none for a command without either.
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

// veltrana.* are the core's categories. Muted, standard error carries one line per failure, for scripts;
// --verbose turns them all on, debug included, for support. QT_LOGGING_RULES, read after these, still wins.
QString loggingRules(bool verbose)
{
    if (verbose)
        return QStringLiteral("veltrana.*=true");
    return QStringLiteral("veltrana.*=false");
}

} // namespace

namespace clitool {

int run(const QStringList &arguments)
{
    const ParseOutcome parsed = clioptions::parse(arguments, commandtable::syntaxes());
    QLoggingCategory::setFilterRules(
        loggingRules(parsed.kind == ParseOutcome::Run && parsed.options.verbose));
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
        return clioutput::printUsageError(parsed.text);
    case ParseOutcome::Run:
        break;
    }
    const CliOptions &options = parsed.options;
    const Command *command = commandtable::find(options.command);
    if (!command)
        return clioutput::printUsageError(QStringLiteral("Unbekannter Befehl „%1“.").arg(options.command));
    QStringList ports;
    QString error;
    if (!targetPorts(options, &ports, &error))
        return clioutput::printUsageError(error);
    return command->run(options, ports);
}

} // namespace clitool
