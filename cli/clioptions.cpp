#include "clioptions.h"

#include "settings/numbertext.h"
#include "settings/settingkeys.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <utility>

namespace {

const QString toolName = QStringLiteral("veltrana-cli");

const CommandSyntax *findCommand(const QList<CommandSyntax> &commands, const QString &name)
{
    for (const CommandSyntax &entry : commands) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

QString optionColumn(const OptionEntry &option)
{
    QString text = QStringLiteral("--") + option.name;
    if (!option.valueName.isEmpty())
        text += QLatin1Char(' ') + option.valueName;
    return text;
}

QString optionLines(const QList<OptionEntry> &options)
{
    int width = 0;
    for (const OptionEntry &option : options)
        width = qMax(width, optionColumn(option).size());
    QString text;
    for (const OptionEntry &option : options)
        text += QStringLiteral("  %1  %2\n").arg(optionColumn(option), -width).arg(option.description);
    return text;
}

const QString exitCodes =
    QStringLiteral("Exit-Status:\n"
                   "  0  alle Geräte erfolgreich\n"
                   "  1  ein Gerät ist gescheitert (keine Antwort, abgelehnt, Flash-Fehler)\n"
                   "  2  Aufruf-, Datei- oder Einrichtungsfehler\n");

const OptionEntry helpOption{QStringLiteral("help"), QString(), QStringLiteral("diese Hilfe anzeigen")};
const OptionEntry verboseOption{
    QStringLiteral("verbose"), QString(),
    QStringLiteral("Meldungen des Gerätekerns auf Standardfehler (für den Support)")};

ParseOutcome usageError(const QString &reason)
{
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::UsageError;
    outcome.text = reason;
    return outcome;
}

// The one rule for a number on the command line: plain digits, no sign, at least `lowest`.
bool numberFrom(const QString &text, int lowest, int *number)
{
    const std::optional<int> value = plainNumber(text);
    if (!value || *value < lowest)
        return false;
    *number = *value;
    return true;
}

bool positiveNumber(const QString &text, int *number)
{
    return numberFrom(text, 1, number);
}

// One KEY=VALUE of write: a key write knows, its value checked and turned into the text to send.
bool takeAssignment(const QString &assignment, QList<QPair<QString, QString>> *assignments, QString *reason)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    const QString name = assignment.left(equals);
    const SettingKey *key = equals > 0 ? settingkeys::find(name) : nullptr;
    if (!key) {
        QStringList names;
        for (const SettingKey &each : settingkeys::all())
            names << each.name();
        *reason = QStringLiteral("„%1“ ist kein KEY=VALUE mit einem schreibbaren Schlüssel (%2).")
                      .arg(assignment, names.join(QStringLiteral(", ")));
        return false;
    }
    QString why;
    const auto text = settingkeys::valueText(*key, assignment.mid(equals + 1), &why);
    if (!text) {
        *reason = QStringLiteral("%1: %2.").arg(name, why);
        return false;
    }
    assignments->append({name, *text});
    return true;
}

// monitor's own options, checked; empty when all are fine, else the German reason.
QString monitorOptions(const QCommandLineParser &parser, CliOptions *options)
{
    if (!options->output.isEmpty()) {
        const QString suffix = options->output.section(QLatin1Char('.'), -1).toLower();
        if (!options->output.contains(QLatin1Char('.')) ||
            (suffix != QLatin1String("csv") && suffix != QLatin1String("jsonl")))
            return QStringLiteral("--output braucht eine Datei auf .csv oder .jsonl, nicht „%1“.")
                .arg(options->output);
    }
    options->daily = parser.isSet(QStringLiteral("daily"));
    if (options->daily && options->output.isEmpty())
        return QStringLiteral("--daily braucht --output DATEI.");
    options->follow = parser.isSet(QStringLiteral("follow"));
    options->mqttUrl = parser.value(QStringLiteral("mqtt"));
    static const QRegularExpression url(QStringLiteral("^mqtts?://[^/@:\\s]+(:[0-9]{1,5})?/?$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (parser.isSet(QStringLiteral("mqtt")) && !url.match(options->mqttUrl).hasMatch()) {
        // A password someone put into the address is not repeated.
        QString shown = options->mqttUrl;
        shown.replace(QRegularExpression(QStringLiteral("//[^/]*@")), QStringLiteral("//…@"));
        return QStringLiteral("--mqtt erwartet mqtt://HOST[:PORT] oder mqtts://HOST[:PORT], nicht „%1“ "
                              "(Zugangsdaten nie auf der Befehlszeile: --mqtt-credentials DATEI).")
            .arg(shown);
    }
    options->mqttPrefix = parser.isSet(QStringLiteral("mqtt-prefix"))
                              ? parser.value(QStringLiteral("mqtt-prefix"))
                              : QStringLiteral("veltrana");
    static const QRegularExpression prefix(QStringLiteral("^[^#+\\s]+$"));
    if (!prefix.match(options->mqttPrefix).hasMatch() || options->mqttPrefix.endsWith(QLatin1Char('/')))
        return QStringLiteral("--mqtt-prefix: „%1“ taugt nicht als Themenanfang (ohne #, + und Leerzeichen).")
            .arg(options->mqttPrefix);
    options->mqttCredentials = parser.value(QStringLiteral("mqtt-credentials"));
    options->mqttCa = parser.value(QStringLiteral("mqtt-ca"));
    if (parser.isSet(QStringLiteral("mqtt-queue")) &&
        !positiveNumber(parser.value(QStringLiteral("mqtt-queue")), &options->mqttQueue))
        return QStringLiteral("--mqtt-queue erwartet eine Zahl ab 1, nicht „%1“.")
            .arg(parser.value(QStringLiteral("mqtt-queue")));
    for (const QString &name : {QStringLiteral("mqtt-prefix"), QStringLiteral("mqtt-credentials"),
                                QStringLiteral("mqtt-ca"), QStringLiteral("mqtt-queue")}) {
        if (parser.isSet(name) && options->mqttUrl.isEmpty())
            return QStringLiteral("--%1 braucht --mqtt URL.").arg(name);
    }
    return QString();
}

} // namespace

namespace clioptions {

const OptionEntry &portOption()
{
    static const OptionEntry option{
        QStringLiteral("port"), QStringLiteral("PORT"),
        QStringLiteral("Port des Geräts, z. B. ttyUSB0 oder /dev/veltrana/FT1234AB; mehrmals für mehrere "
                       "Geräte")};
    return option;
}

const OptionEntry &allOption()
{
    static const OptionEntry option{QStringLiteral("all"), QString(),
                                    QStringLiteral("alle gefundenen Veltrana-Ports")};
    return option;
}

const OptionEntry &serialOption()
{
    static const OptionEntry option{
        QStringLiteral("serial"), QStringLiteral("SN"),
        QStringLiteral("Gerät über die Seriennummer seines Adapters, z. B. FT1234AB; mehrmals möglich")};
    return option;
}

const OptionEntry &reportOption()
{
    static const OptionEntry option{
        QStringLiteral("report"), QStringLiteral("DATEI"),
        QStringLiteral("je Gerät einen Eintrag anhängen; Format nach Endung: .csv, .jsonl, .xml (JUnit)")};
    return option;
}

const OptionEntry &waitOption()
{
    static const OptionEntry option{
        QStringLiteral("wait"), QString(),
        QStringLiteral("Stationsbetrieb: jedes eingesteckte Gerät bedienen, bis Strg+C, --count oder "
                       "--timeout")};
    return option;
}

const OptionEntry &jsonOption()
{
    static const OptionEntry option{QStringLiteral("json"), QString(), QStringLiteral("Ausgabe als JSON")};
    return option;
}

QString versionText()
{
    return toolName + QLatin1Char(' ') + QStringLiteral(VELTRANA_VERSION);
}

QString helpText(const QString &command, const QList<CommandSyntax> &commands)
{
    const CommandSyntax *entry = findCommand(commands, command);
    if (!entry) {
        QString text = QStringLiteral("Aufruf: %1 BEFEHL [OPTIONEN]\n\n"
                                      "Konfiguriert, liest und flasht Veltrana-Geräte aus Skripten.\n"
                                      "Mehrere Geräte (--port mehrmals oder --all) werden gleichzeitig "
                                      "bedient.\n\nBefehle:\n")
                           .arg(toolName);
        for (const CommandSyntax &each : commands)
            text += QStringLiteral("  %1  %2\n").arg(each.name, -8).arg(each.summary);
        text += QStringLiteral("\nOptionen:\n");
        text += optionLines(
            {helpOption,
             {QStringLiteral("version"), QString(), QStringLiteral("Version anzeigen")},
             {verboseOption.name, QString(),
              QStringLiteral("Meldungen des Gerätekerns auf Standardfehler; vor oder nach dem Befehl")}});
        text += QLatin1Char('\n') + exitCodes;
        text += QStringLiteral("\n\"%1 BEFEHL --help\" zeigt die Optionen eines Befehls.\n").arg(toolName);
        return text;
    }
    QString synopsis = QStringLiteral("%1 %2").arg(toolName, entry->name);
    const bool takesPort = !entry->options.isEmpty() && entry->options.first().name == portOption().name;
    const auto offers = [entry](const OptionEntry &wanted) {
        for (const OptionEntry &option : entry->options) {
            if (option.name == wanted.name)
                return true;
        }
        return false;
    };
    if (takesPort && offers(serialOption()))
        synopsis += QStringLiteral(" (--port PORT... | --serial SN... | --all)");
    else if (takesPort)
        synopsis += QStringLiteral(" (--port PORT... | --all)");
    for (const OptionEntry &option : entry->options) {
        if (option.name != portOption().name && option.name != allOption().name &&
            option.name != serialOption().name)
            synopsis += QStringLiteral(" [%1]").arg(optionColumn(option));
    }
    if (!entry->arguments.isEmpty())
        synopsis += QLatin1Char(' ') + entry->arguments;
    QString text = QStringLiteral("Aufruf: %1\n\n%2\n\nOptionen:\n").arg(synopsis, entry->description);
    text += optionLines(QList<OptionEntry>(entry->options) << verboseOption << helpOption);
    text += QLatin1Char('\n') + exitCodes;
    return text;
}

ParseOutcome parse(const QStringList &arguments, const QList<CommandSyntax> &commands)
{
    QStringList rest = arguments.mid(1);
    // Before the command it holds for whatever follows; after it the command's parser takes it.
    bool verbose = false;
    while (!rest.isEmpty() && rest.first() == QStringLiteral("--") + verboseOption.name) {
        verbose = true;
        rest.removeFirst();
    }
    if (rest.isEmpty())
        return usageError(
            QStringLiteral("Kein Befehl angegeben (%1 --help zeigt die Befehle).").arg(toolName));
    const QString first = rest.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help")) {
        ParseOutcome outcome;
        outcome.kind = ParseOutcome::Help;
        const QString command = rest.value(1);
        if (!command.isEmpty() && !findCommand(commands, command))
            return usageError(QStringLiteral("Unbekannter Befehl „%1“.").arg(command));
        outcome.text = helpText(command, commands);
        return outcome;
    }
    if (first == QLatin1String("--version") || first == QLatin1String("-v")) {
        ParseOutcome outcome;
        outcome.kind = ParseOutcome::Version;
        outcome.text = versionText();
        return outcome;
    }
    const CommandSyntax *entry = findCommand(commands, first);
    if (!entry)
        return usageError(
            QStringLiteral("Unbekannter Befehl „%1“ (%2 --help zeigt die Befehle).").arg(first, toolName));

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
    parser.addOption(QCommandLineOption(verboseOption.name));
    for (const OptionEntry &option : entry->options)
        parser.addOption(QCommandLineOption(option.name, option.description, option.valueName));
    QStringList toParse = rest;
    toParse.first() = toolName + QLatin1Char(' ') + entry->name; // stands where the program name stood
    if (!parser.parse(toParse)) {
        if (!parser.unknownOptionNames().isEmpty())
            return usageError(QStringLiteral("%1: unbekannte Option „%2“.")
                                  .arg(entry->name, parser.unknownOptionNames().first()));
        for (const OptionEntry &option : entry->options) {
            const QString last = rest.last();
            if (!option.valueName.isEmpty() &&
                (last == QStringLiteral("--") + option.name || last == QStringLiteral("-") + option.name))
                return usageError(
                    QStringLiteral("%1: nach --%2 fehlt der Wert.").arg(entry->name, option.name));
        }
        return usageError(QStringLiteral("%1: %2").arg(entry->name, parser.errorText()));
    }
    if (parser.isSet(QStringLiteral("help"))) {
        ParseOutcome outcome;
        outcome.kind = ParseOutcome::Help;
        outcome.text = helpText(entry->name, commands);
        return outcome;
    }

    CliOptions options;
    options.command = entry->name;
    options.verbose = verbose || parser.isSet(verboseOption.name);
    const auto has = [&](const QString &name) {
        for (const OptionEntry &option : entry->options) {
            if (option.name == name)
                return true;
        }
        return false;
    };
    if (has(portOption().name)) {
        for (const QString &port : parser.values(portOption().name)) {
            if (port.isEmpty())
                return usageError(QStringLiteral("%1: --port braucht einen Portnamen.").arg(entry->name));
            if (!options.ports.contains(port))
                options.ports << port;
        }
        if (has(serialOption().name)) {
            for (const QString &serial : parser.values(serialOption().name)) {
                if (serial.isEmpty())
                    return usageError(
                        QStringLiteral("%1: --serial braucht eine Seriennummer.").arg(entry->name));
                if (!options.serials.contains(serial))
                    options.serials << serial;
            }
        }
        options.all = parser.isSet(allOption().name);
        options.wait = has(waitOption().name) && parser.isSet(waitOption().name);
        if (options.all && (!options.ports.isEmpty() || !options.serials.isEmpty()))
            return usageError(
                QStringLiteral("%1: --port oder --serial und --all schließen sich aus.").arg(entry->name));
        if (options.wait && !options.ports.isEmpty())
            return usageError(
                QStringLiteral("%1: --wait bedient jedes eingesteckte Gerät; --port passt nicht "
                               "dazu (--serial wählt Geräte aus).")
                    .arg(entry->name));
        options.list = has(QStringLiteral("list")) && parser.isSet(QStringLiteral("list"));
        if (options.list &&
            (options.all || options.wait || !options.ports.isEmpty() || options.serials.size() > 1))
            return usageError(
                QStringLiteral("%1: --list nimmt höchstens ein --serial SN, kein --port, --all oder --wait.")
                    .arg(entry->name));
        if (!options.list && !options.all && !options.wait && options.ports.isEmpty() &&
            options.serials.isEmpty())
            return usageError(QStringLiteral("%1: bitte --port PORT oder --all angeben (oder --serial SN).")
                                  .arg(entry->name));
    }
    if (has(reportOption().name) && parser.isSet(reportOption().name)) {
        options.report = parser.value(reportOption().name);
        static const QRegularExpression known(QStringLiteral("\\.(csv|jsonl|xml)$"),
                                              QRegularExpression::CaseInsensitiveOption);
        if (!known.match(options.report).hasMatch())
            return usageError(QStringLiteral("%1: --report braucht eine Datei mit der Endung .csv, .jsonl "
                                             "oder .xml, nicht „%2“.")
                                  .arg(entry->name, options.report));
    }
    options.json = has(jsonOption().name) && parser.isSet(jsonOption().name);
    options.withMeterReading =
        has(QStringLiteral("with-meter-reading")) && parser.isSet(QStringLiteral("with-meter-reading"));
    if (has(QStringLiteral("output")) && parser.isSet(QStringLiteral("output"))) {
        options.output = parser.value(QStringLiteral("output"));
        if (options.output.isEmpty())
            return usageError(QStringLiteral("%1: --output braucht einen Dateinamen.").arg(entry->name));
    }
    if (has(QStringLiteral("count")) && parser.isSet(QStringLiteral("count")) &&
        !positiveNumber(parser.value(QStringLiteral("count")), &options.count))
        return usageError(QStringLiteral("%1: --count erwartet eine Zahl ab 1, nicht „%2“.")
                              .arg(entry->name, parser.value(QStringLiteral("count"))));
    if (has(QStringLiteral("timeout")) && parser.isSet(QStringLiteral("timeout")) &&
        !positiveNumber(parser.value(QStringLiteral("timeout")), &options.timeoutSeconds))
        return usageError(QStringLiteral("%1: --timeout erwartet Sekunden ab 1, nicht „%2“.")
                              .arg(entry->name, parser.value(QStringLiteral("timeout"))));
    // Beside --wait they end the station; a command without it has no use for them.
    if (has(waitOption().name) && !options.wait && (options.count > 0 || options.timeoutSeconds > 0))
        return usageError(
            QStringLiteral("%1: --count und --timeout gelten nur mit --wait.").arg(entry->name));
    if (options.wait && !options.output.isEmpty())
        return usageError(QStringLiteral("%1: --output passt nicht zu --wait (--report schreibt je Gerät).")
                              .arg(entry->name));

    if (has(QStringLiteral("restart-timeout")) && parser.isSet(QStringLiteral("restart-timeout")) &&
        !positiveNumber(parser.value(QStringLiteral("restart-timeout")), &options.restartTimeoutSeconds))
        return usageError(QStringLiteral("%1: --restart-timeout erwartet Sekunden ab 1, nicht „%2“.")
                              .arg(entry->name, parser.value(QStringLiteral("restart-timeout"))));
    for (const auto &text : {std::make_pair(QStringLiteral("expect-version"), &options.expectVersion),
                             std::make_pair(QStringLiteral("backup"), &options.backup)}) {
        if (!has(text.first) || !parser.isSet(text.first))
            continue;
        *text.second = parser.value(text.first);
        if (text.second->isEmpty())
            return usageError(QStringLiteral("%1: --%2 braucht einen Wert.").arg(entry->name, text.first));
    }
    options.noRestore = has(QStringLiteral("no-restore")) && parser.isSet(QStringLiteral("no-restore"));
    options.dryRun = has(QStringLiteral("dry-run")) && parser.isSet(QStringLiteral("dry-run"));
    if (has(QStringLiteral("from")) && parser.isSet(QStringLiteral("from"))) {
        options.from = parser.value(QStringLiteral("from"));
        if (options.from.isEmpty())
            return usageError(QStringLiteral("%1: --from braucht einen Dateinamen.").arg(entry->name));
    }
    options.allowNoBackup =
        has(QStringLiteral("allow-no-backup")) && parser.isSet(QStringLiteral("allow-no-backup"));
    if (has(QStringLiteral("bootloader-timeout")) && parser.isSet(QStringLiteral("bootloader-timeout")) &&
        !numberFrom(parser.value(QStringLiteral("bootloader-timeout")), 0, &options.bootloaderTimeoutSeconds))
        return usageError(QStringLiteral("%1: --bootloader-timeout erwartet Sekunden ab 0 (0 = ohne Grenze), "
                                         "nicht „%2“.")
                              .arg(entry->name, parser.value(QStringLiteral("bootloader-timeout"))));

    if (entry->name == QLatin1String("monitor")) {
        const QString invalid = monitorOptions(parser, &options);
        if (!invalid.isEmpty())
            return usageError(QStringLiteral("%1: %2").arg(entry->name, invalid));
    }

    const QStringList positional = parser.positionalArguments();
    switch (entry->operands) {
    case Operands::None:
        if (!positional.isEmpty())
            return usageError(
                QStringLiteral("%1: unerwartetes Argument „%2“.").arg(entry->name, positional.first()));
        break;
    case Operands::File:
        if (positional.size() != 1)
            return usageError(
                QStringLiteral("%1: bitte genau eine %2 angeben.").arg(entry->name, entry->arguments));
        options.file = positional.first();
        break;
    case Operands::Assignments:
        if (positional.isEmpty())
            return usageError(QStringLiteral("%1: bitte mindestens ein KEY=VALUE angeben.").arg(entry->name));
        for (const QString &assignment : positional) {
            QString reason;
            if (!takeAssignment(assignment, &options.assignments, &reason))
                return usageError(QStringLiteral("%1: %2").arg(entry->name, reason));
        }
        break;
    }

    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Run;
    outcome.options = options;
    return outcome;
}

} // namespace clioptions
