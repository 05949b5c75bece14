#include "clitool.h"

#include "applycommand.h"
#include "clioptions.h"
#include "clioutput.h"
#include "commandtable.h"
#include "devicerunner.h"
#include "flashcommand.h"
#include "portselection.h"
#include "reportfile.h"
#include "restorecommand.h"
#include "stationmode.h"

#include <QFileInfo>
#include <QLoggingCategory>

#include <cstdio>
#include <memory>

namespace {

// Where read --output will go must be writable before any device is read: a folder that exists, and no
// folder or read-only file in the way.
bool outputWritable(const QString &path, QString *error)
{
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    QString why;
    if (!folder.isDir())
        why = QStringLiteral("der Ordner %1 fehlt").arg(folder.filePath());
    else if (file.isDir())
        why = QStringLiteral("ein Ordner");
    else if (file.exists() ? !file.isWritable() : !folder.isWritable())
        why = QStringLiteral("keine Schreibrechte");
    if (why.isEmpty())
        return true;
    *error = QStringLiteral("%1: kann nicht geschrieben werden (%2).").arg(path, why);
    return false;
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
    if (options.list)
        return restorecommand::list(options);
    // Everything that can be wrong with the call is found before any device is touched.
    QString error;
    QList<portselection::Target> targets;
    if (!options.wait && !portselection::resolve(options, &targets, &error))
        return clioutput::printUsageError(error);
    // (monitor checks its log itself: with --daily the name is only a pattern)
    if (options.command == QLatin1String("read") && !options.output.isEmpty() &&
        !outputWritable(options.output, &error))
        return clioutput::printUsageError(error);
    if (options.wait && options.command == QLatin1String("apply") && !applycommand::check(options, &error))
        return clioutput::printUsageError(error);
    // A station serves one device or many: a single backup file only when --count 1 says which.
    if (options.wait && options.command == QLatin1String("flash")) {
        const QStringList unknown = options.count == 1 ? QStringList{QString()} : QStringList{{}, {}};
        if (const int status = flashcommand::checkBeforeFlash(options, unknown); status != clioutput::Success)
            return status;
    }
    auto report = std::make_shared<ReportFile>();
    if (!options.report.isEmpty()) {
        if (!report->open(options.report, options.command, &error))
            return clioutput::printUsageError(error);
        devicerunner::setFinishedHandler([report](const DeviceResult &result) {
            QString why;
            if (!report->append(result, &why))
                clioutput::printUsageError(why);
        });
    }
    if (options.wait) {
        const DeviceJob job = command->job;
        return stationmode::serve(options,
                                  [job, &options](const QString &port) { return job(options, port); });
    }
    QStringList ports;
    for (const portselection::Target &target : targets) {
        ports << target.port;
        devicerunner::setSerial(target.port, target.serial);
    }
    return command->run(options, ports);
}

} // namespace clitool
