/*
 * Turns the command line into a ParseOutcome: options to run with, a help or version text, or a
 * usage error in German. parse() finds the command in the caller's table, lets QCommandLineParser
 * split the arguments, walks optionRules() to check and store each value, then crossChecks() to
 * judge combinations, and takes the positional arguments last. The order of the rows in both
 * tables decides which of several errors the user sees. The help texts are built from the same
 * command table that parse() registers its options from.
 */
#include "clioptions.h"

#include "settings/numbertext.h"
#include "settings/settingkeys.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <functional>

namespace {

const QString toolName = QStringLiteral("veltrana-cli");

// The pointer leads into the caller's list and is good only as long as that list stays unchanged.
// helpText() takes nullptr as the wish for the general help.
const CommandSyntax *findCommand(const QList<CommandSyntax> &commands, const QString &name)
{
    for (const CommandSyntax &entry : commands) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// Gives "--port PORT" for an option with a value and "--all" for a switch. The option list and the
// synopsis both use it, so they show an option alike.
QString optionColumn(const OptionEntry &option)
{
    QString text = QStringLiteral("--") + option.name;
    if (!option.valueName.isEmpty())
        text += QLatin1Char(' ') + option.valueName;
    return text;
}

QString optionLines(const QList<OptionEntry> &options)
{
    // The widest column has to be known before the first line is built. The negative field width
    // below pads on the right: beside "--port PORT" with 11 characters, "--all" gets six spaces,
    // and the descriptions line up.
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
                   "  1  ein Gerät ist gescheitert (keine Antwort, abgelehnt, Flash-Fehler) oder ein\n"
                   "     Eintrag in den Bericht (--report) ließ sich nicht schreiben\n"
                   "  2  Aufruf-, Datei- oder Einrichtungsfehler\n");

// Both entries are handled by parse() itself and have no row in optionRules(). A command that
// lists one of them among its own options would trip the assertion there.
const OptionEntry helpOption{QStringLiteral("help"), QString(), QStringLiteral("diese Hilfe anzeigen")};
const OptionEntry verboseOption{
    QStringLiteral("verbose"), QString(),
    QStringLiteral("Meldungen des Gerätekerns auf Standardfehler (für den Support)")};

// Leaves outcome.options at its defaults; only the reason counts for this kind.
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
    // *number is written only on success, so a refused text leaves the field in CliOptions as it
    // was. With `lowest` 1, "0" is refused and "5" is stored as 5.
    const std::optional<int> value = plainNumber(text);
    if (!value || *value < lowest)
        return false;
    *number = *value;
    return true;
}

// Refusing 0 lets crossChecks() read a count or timeout above 0 as one the user gave.
bool positiveNumber(const QString &text, int *number)
{
    return numberFrom(text, 1, number);
}

// One KEY=VALUE of write: a key write knows, its value checked and turned into the text to send.
bool takeAssignment(const QString &assignment, QList<QPair<QString, QString>> *assignments, QString *reason)
{
    // The first "=" splits, so a value may contain more of them: "a=b=c" gives the name "a" and
    // the value "b=c". Without "=" the index is -1 and with "=5" it is 0; both skip the lookup and
    // end in the message below.
    const int equals = assignment.indexOf(QLatin1Char('='));
    const QString name = assignment.left(equals);
    const SettingKey *key = equals > 0 ? settingkeys::find(name) : nullptr;
    if (!key) {
        QStringList names;
        // The message lists every key write accepts, so a mistyped name can be corrected without
        // opening the help.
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
    // Appended in the order typed. A key given twice stays in the list twice; nothing is merged
    // here.
    assignments->append({name, *text});
    return true;
}

// One option a command may offer: the parser takes its values (a switch: none) into CliOptions. Whether it
// takes a value and which commands offer it the command table says. Returns the German reason without the
// command's name when a value does not fit, else an empty text.
struct OptionRule
{
    // Links the row to a command's option and to the parser, so it must be spelled as in the
    // command table. Two rows may share a name; parse() then runs both in table order.
    QString name;
    // A plain function pointer: the lambdas below capture nothing, and what a row stores goes
    // through `options`. It is called only for an option that was set, so for one with a value
    // `values` has at least one entry and last() is allowed; for a switch the list is empty.
    QString (*take)(const QStringList &values, CliOptions &options);
};

// Checks of one option's own value only, in the order their reasons win; what depends on other options
// crossChecks() judges once all are taken.
const QList<OptionRule> &optionRules()
{
    // Moving a row changes which error is shown, both against the other rows and against the
    // cross-checks tied to a row by name.
    static const QList<OptionRule> rules = {
        {QStringLiteral("port"),
         [](const QStringList &values, CliOptions &options) {
             for (const QString &port : values) {
                 if (port.isEmpty())
                     return QStringLiteral("--port braucht einen Portnamen.");
                 // Ports add up, while most options with a value keep only the last one. Repeats
                 // are dropped: "--port A --port B --port A" gives A and B, so a device is not
                 // served twice, and the check for --other-device counts a repeated port once.
                 if (!options.ports.contains(port))
                     options.ports << port;
             }
             return QString();
         }},
        {QStringLiteral("serial"),
         [](const QStringList &values, CliOptions &options) {
             for (const QString &serial : values) {
                 if (serial.isEmpty())
                     return QStringLiteral("--serial braucht eine Seriennummer.");
                 // Repeats are dropped here as well, so "--list" with the same serial number twice
                 // still counts as one.
                 if (!options.serials.contains(serial))
                     options.serials << serial;
             }
             return QString();
         }},
        {QStringLiteral("all"),
         [](const QStringList &, CliOptions &options) {
             options.all = true;
             return QString();
         }},
        {QStringLiteral("wait"),
         [](const QStringList &, CliOptions &options) {
             options.wait = true;
             return QString();
         }},
        {QStringLiteral("list"),
         [](const QStringList &, CliOptions &options) {
             options.list = true;
             return QString();
         }},
        {QStringLiteral("report"),
         [](const QStringList &values, CliOptions &options) {
             // Given twice, the last file counts. Only the ending is looked at, in upper or lower
             // case: "lauf.CSV" passes, "lauf.txt" does not. Whether the file can be written is
             // not tried here.
             options.report = values.last();
             static const QRegularExpression known(QStringLiteral("\\.(csv|jsonl|xml)$"),
                                                   QRegularExpression::CaseInsensitiveOption);
             if (!known.match(options.report).hasMatch())
                 return QStringLiteral("--report braucht eine Datei mit der Endung .csv, .jsonl oder .xml, "
                                       "nicht „%1“.")
                     .arg(options.report);
             return QString();
         }},
        {QStringLiteral("json"),
         [](const QStringList &, CliOptions &options) {
             options.json = true;
             return QString();
         }},
        {QStringLiteral("with-meter-reading"),
         [](const QStringList &, CliOptions &options) {
             options.withMeterReading = true;
             return QString();
         }},
        {QStringLiteral("output"),
         [](const QStringList &values, CliOptions &options) {
             // An empty name must not get through, since the cross-checks for --wait and --daily
             // take an empty output to mean that the option was not given.
             options.output = values.last();
             if (options.output.isEmpty())
                 return QStringLiteral("--output braucht einen Dateinamen.");
             return QString();
         }},
        {QStringLiteral("count"),
         [](const QStringList &values, CliOptions &options) {
             if (!positiveNumber(values.last(), &options.count))
                 return QStringLiteral("--count erwartet eine Zahl ab 1, nicht „%1“.").arg(values.last());
             return QString();
         }},
        {QStringLiteral("timeout"),
         [](const QStringList &values, CliOptions &options) {
             if (!positiveNumber(values.last(), &options.timeoutSeconds))
                 return QStringLiteral("--timeout erwartet Sekunden ab 1, nicht „%1“.").arg(values.last());
             return QString();
         }},
        {QStringLiteral("restart-timeout"),
         [](const QStringList &values, CliOptions &options) {
             if (!positiveNumber(values.last(), &options.restartTimeoutSeconds))
                 return QStringLiteral("--restart-timeout erwartet Sekunden ab 1, nicht „%1“.")
                     .arg(values.last());
             return QString();
         }},
        {QStringLiteral("expect-version"),
         [](const QStringList &values, CliOptions &options) {
             options.expectVersion = values.last();
             if (options.expectVersion.isEmpty())
                 return QStringLiteral("--expect-version braucht einen Wert.");
             return QString();
         }},
        {QStringLiteral("backup"),
         [](const QStringList &values, CliOptions &options) {
             options.backup = values.last();
             if (options.backup.isEmpty())
                 return QStringLiteral("--backup braucht einen Wert.");
             return QString();
         }},
        {QStringLiteral("no-restore"),
         [](const QStringList &, CliOptions &options) {
             options.noRestore = true;
             return QString();
         }},
        {QStringLiteral("dry-run"),
         [](const QStringList &, CliOptions &options) {
             options.dryRun = true;
             return QString();
         }},
        {QStringLiteral("from"),
         [](const QStringList &values, CliOptions &options) {
             // The check for --other-device reads an empty `from` as a missing --from, so an empty
             // name is refused here with its own message.
             options.from = values.last();
             if (options.from.isEmpty())
                 return QStringLiteral("--from braucht einen Dateinamen.");
             return QString();
         }},
        {QStringLiteral("allow-no-backup"),
         [](const QStringList &, CliOptions &options) {
             options.allowNoBackup = true;
             return QString();
         }},
        {QStringLiteral("discard-pending"),
         [](const QStringList &, CliOptions &options) {
             options.discardPending = true;
             return QString();
         }},
        {QStringLiteral("other-device"),
         [](const QStringList &, CliOptions &options) {
             options.otherDevice = true;
             return QString();
         }},
        {QStringLiteral("bootloader-timeout"),
         [](const QStringList &values, CliOptions &options) {
             // The one timeout that may be 0, hence numberFrom() with its own lower limit instead
             // of positiveNumber().
             if (!numberFrom(values.last(), 0, &options.bootloaderTimeoutSeconds))
                 return QStringLiteral("--bootloader-timeout erwartet Sekunden ab 0 (0 = ohne Grenze), "
                                       "nicht „%1“.")
                     .arg(values.last());
             return QString();
         }},
        // monitor appends to a log whose format its name says.
        {QStringLiteral("output"),
         [](const QStringList &, CliOptions &options) {
             // Reads the name the first "output" row has stored, so it must stand after that row.
             // section() returns the text behind the last dot, "csv" for "log.2.csv", but the
             // whole text when there is no dot. A file called just "csv" would therefore pass
             // without the extra test for a dot.
             const QString suffix = options.output.section(QLatin1Char('.'), -1).toLower();
             if (options.command == QLatin1String("monitor") &&
                 (!options.output.contains(QLatin1Char('.')) ||
                  (suffix != QLatin1String("csv") && suffix != QLatin1String("jsonl"))))
                 return QStringLiteral("--output braucht eine Datei auf .csv oder .jsonl, nicht „%1“.")
                     .arg(options.output);
             return QString();
         }},
        {QStringLiteral("daily"),
         [](const QStringList &, CliOptions &options) {
             options.daily = true;
             return QString();
         }},
        {QStringLiteral("follow"),
         [](const QStringList &, CliOptions &options) {
             options.follow = true;
             return QString();
         }},
        {QStringLiteral("mqtt"),
         [](const QStringList &values, CliOptions &options) {
             options.mqttUrl = values.last();
             static const QRegularExpression url(QStringLiteral("^mqtts?://[^/@:\\s]+(:[0-9]{1,5})?/?$"),
                                                 QRegularExpression::CaseInsensitiveOption);
             if (url.match(options.mqttUrl).hasMatch())
                 return QString();
             // A password someone put into the address is not repeated.
             QString shown = options.mqttUrl;
             shown.replace(QRegularExpression(QStringLiteral("//[^/]*@")), QStringLiteral("//…@"));
             return QStringLiteral("--mqtt erwartet mqtt://HOST[:PORT] oder mqtts://HOST[:PORT], nicht „%1“ "
                                   "(Zugangsdaten nie auf der Befehlszeile: --mqtt-credentials DATEI).")
                 .arg(shown);
         }},
        {QStringLiteral("mqtt-prefix"),
         [](const QStringList &values, CliOptions &options) {
             // Replaces the default that parse() has put in before the walk. "haus/keller" fits;
             // "/haus", "haus/" and "haus//keller" each have an empty level and are refused.
             options.mqttPrefix = values.last();
             // Levels of a topic: "/" only between two of them, none empty.
             static const QRegularExpression prefix(QStringLiteral("^[^#+/\\s]+(/[^#+/\\s]+)*$"));
             if (!prefix.match(options.mqttPrefix).hasMatch())
                 return QStringLiteral(
                            "--mqtt-prefix: „%1“ taugt nicht als Themenanfang (ohne #, + und Leerzeichen).")
                     .arg(options.mqttPrefix);
             return QString();
         }},
        {QStringLiteral("state-dir"),
         [](const QStringList &values, CliOptions &options) {
             options.stateDir = values.last();
             return QString();
         }},
        {QStringLiteral("quiet"),
         [](const QStringList &, CliOptions &options) {
             options.quiet = true;
             return QString();
         }},
        {QStringLiteral("mqtt-credentials"),
         [](const QStringList &values, CliOptions &options) {
             options.mqttCredentials = values.last();
             return QString();
         }},
        {QStringLiteral("mqtt-ca"),
         [](const QStringList &values, CliOptions &options) {
             options.mqttCa = values.last();
             return QString();
         }},
        {QStringLiteral("mqtt-queue"),
         [](const QStringList &values, CliOptions &options) {
             // Like the other MQTT options this one is checked by itself here; that it needs
             // --mqtt is judged in crossChecks(), when all rows have been taken.
             if (!positiveNumber(values.last(), &options.mqttQueue))
                 return QStringLiteral("--mqtt-queue erwartet eine Zahl ab 1, nicht „%1“.")
                     .arg(values.last());
             return QString();
         }},
    };
    return rules;
}

using Offers = std::function<bool(const QString &)>;

// What one option means beside the others, judged once all are taken. `offers` tells the command's options,
// `given` the ones on the command line. Each check stands after the option row named in `after`: a reason of
// that row or an earlier one wins over it, a reason of a later row loses; the checks keep the order of
// the rows they follow. Empty when all fits, else the German reason without the command's name.
struct CrossCheck
{
    // Must be the name of a row in optionRules(), since ruleIndex() looks it up to place the
    // check.
    QString after;
    // `options` holds the values of the rows up to `after`, and later ones only if no row has
    // failed. A check should therefore read nothing that a row behind `after` fills.
    QString (*check)(const CliOptions &options, const Offers &offers, const QStringList &given);
};

const QList<CrossCheck> &crossChecks()
{
    // parse() leaves its loop at the first check whose row is not before the failed one. A check
    // placed out of row order could end the loop early and hide the reasons of those behind it.
    static const QList<CrossCheck> checks = {
        {QStringLiteral("list"),
         [](const CliOptions &options, const Offers &offers, const QStringList &) {
             // A command without --port chooses no device this way, so none of the rules about the
             // choice apply, above all not the last one, which demands a choice.
             if (!offers(QStringLiteral("port")))
                 return QString();
             if (options.all && (!options.ports.isEmpty() || !options.serials.isEmpty()))
                 return QStringLiteral("--port oder --serial und --all schließen sich aus.");
             if (options.wait && !options.ports.isEmpty())
                 return QStringLiteral("--wait bedient jedes eingesteckte Gerät; --port passt nicht dazu "
                                       "(--serial wählt Geräte aus).");
             if (options.list &&
                 (options.all || options.wait || !options.ports.isEmpty() || options.serials.size() > 1))
                 return QStringLiteral(
                     "--list nimmt höchstens ein --serial SN, kein --port, --all oder --wait.");
             // Stands last because it covers the case where nothing was chosen at all. --list is
             // let through without a device; a serial number alone is enough.
             if (!options.list && !options.all && !options.wait && options.ports.isEmpty() &&
                 options.serials.isEmpty())
                 return QStringLiteral("bitte --port PORT oder --all angeben (oder --serial SN).");
             return QString();
         }},
        {QStringLiteral("timeout"),
         [](const CliOptions &options, const Offers &offers, const QStringList &) {
             // Beside --wait they end the station; a command without it has no use for them.
             if (offers(QStringLiteral("wait")) && !options.wait &&
                 (options.count > 0 || options.timeoutSeconds > 0))
                 return QStringLiteral("--count und --timeout gelten nur mit --wait.");
             // In station mode many devices would share the one output file, whereas a report gets
             // an entry for each.
             if (options.wait && !options.output.isEmpty())
                 return QStringLiteral("--output passt nicht zu --wait (--report schreibt je Gerät).");
             return QString();
         }},
        {QStringLiteral("other-device"),
         [](const CliOptions &options, const Offers &, const QStringList &) {
             // Another device's values go to one device the user named, never to a crowd.
             if (options.otherDevice && (options.from.isEmpty() || options.all || options.wait ||
                                         options.ports.size() + options.serials.size() != 1))
                 return QStringLiteral("--other-device braucht --from DATEI und genau ein Gerät (--port PORT "
                                       "oder --serial SN), kein --all oder --wait.");
             return QString();
         }},
        {QStringLiteral("daily"),
         [](const CliOptions &options, const Offers &, const QStringList &) {
             // An output that is set has already passed its own two rows, so only its absence is
             // left to test.
             if (options.daily && options.output.isEmpty())
                 return QStringLiteral("--daily braucht --output DATEI.");
             return QString();
         }},
        {QStringLiteral("mqtt-prefix"),
         [](const CliOptions &options, const Offers &, const QStringList &) {
             // The serial number is one level of the topics.
             static const QRegularExpression topicLevel(QStringLiteral("^[^#+/\\s]+$"));
             // A serial number with "/" in it would become two topic levels, and "#" or "+" are
             // wildcards in MQTT. Without --mqtt the loop finds nothing to object to, as the
             // number is then no part of a topic.
             for (const QString &serial : options.serials) {
                 if (!options.mqttUrl.isEmpty() && !topicLevel.match(serial).hasMatch())
                     return QStringLiteral(
                                "--serial: „%1“ taugt nicht als MQTT-Themenebene (ohne #, + und /).")
                         .arg(serial);
             }
             return QString();
         }},
        {QStringLiteral("mqtt-queue"),
         [](const CliOptions &options, const Offers &, const QStringList &given) {
             // Asks `given` and not the stored values: mqttPrefix has a default, so its content
             // does not tell whether the user typed the option. With several of these options and
             // no --mqtt, the first name in this list is the one reported.
             for (const QString &name : {QStringLiteral("mqtt-prefix"), QStringLiteral("mqtt-credentials"),
                                         QStringLiteral("mqtt-ca"), QStringLiteral("mqtt-queue")}) {
                 if (given.contains(name) && options.mqttUrl.isEmpty())
                     return QStringLiteral("--%1 braucht --mqtt URL.").arg(name);
             }
             return QString();
         }},
    };
    return checks;
}

// Where a row stands in the table: what decides which of two reasons is shown.
int ruleIndex(const QString &name)
{
    // Returns the first row of that name. "output" has two rows, so a check tied to it would be
    // placed by the earlier one.
    const QList<OptionRule> &rules = optionRules();
    for (int index = 0; index < rules.size(); ++index) {
        if (rules.at(index).name == name)
            return index;
    }
    // Reached only when a check names a row that does not exist. In a build without assertions the
    // -1 lies before every row, so such a check would run whatever row had failed.
    Q_ASSERT_X(false, "ruleIndex", qPrintable(name));
    return -1;
}

} // namespace

namespace clioptions {

// helpText() knows a command for devices by this entry standing first among its options. A command
// that offers it further down loses the device choice in its synopsis.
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

// For the general help only. It has its own text for --verbose, which may stand before or after
// the command, while --version works only in place of a command.
const QList<OptionEntry> &toolOptions()
{
    static const QList<OptionEntry> options = {
        helpOption,
        {QStringLiteral("version"), QString(), QStringLiteral("Version anzeigen")},
        {verboseOption.name, QString(),
         QStringLiteral("Meldungen des Gerätekerns auf Standardfehler; vor oder nach dem Befehl")}};
    return options;
}

// Added to the help of each command. parse() registers the same two with the parser itself, so the
// command table does not carry them.
const QList<OptionEntry> &commonOptions()
{
    static const QList<OptionEntry> options = {verboseOption, helpOption};
    return options;
}

// VELTRANA_VERSION has to be defined as a string literal by the build, because QStringLiteral
// works on literals only.
QString versionText()
{
    return toolName + QLatin1Char(' ') + QStringLiteral(VELTRANA_VERSION);
}

// Without a matching command this gives the general help. parse() turns away unknown names
// beforehand, so from there only an empty name leads to it.
QString helpText(const QString &command, const QList<CommandSyntax> &commands)
{
    const CommandSyntax *entry = findCommand(commands, command);
    if (!entry) {
        QString text = QStringLiteral("Aufruf: %1 BEFEHL [OPTIONEN]\n\n"
                                      "Konfiguriert, liest und flasht Veltrana-Geräte aus Skripten.\n"
                                      "Mehrere Geräte (--port mehrmals oder --all) werden gleichzeitig "
                                      "bedient.\n\nBefehle:\n")
                           .arg(toolName);
        // Names are filled up to eight characters: "write" gets three spaces before the two fixed
        // ones. A longer name is not cut; its summary just starts further right.
        for (const CommandSyntax &each : commands)
            text += QStringLiteral("  %1  %2\n").arg(each.name, -8).arg(each.summary);
        text += QStringLiteral("\nOptionen:\n");
        text += optionLines(toolOptions());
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
    // The choice of device is shown as one group in parentheses because one of its members is
    // needed. --serial appears in it only for commands that offer it.
    if (takesPort && offers(serialOption()))
        synopsis += QStringLiteral(" (--port PORT... | --serial SN... | --all)");
    else if (takesPort)
        synopsis += QStringLiteral(" (--port PORT... | --all)");
    // The three options of the group are left out here; otherwise they would show up a second time
    // in brackets, as if they could be omitted.
    for (const OptionEntry &option : entry->options) {
        if (option.name != portOption().name && option.name != allOption().name &&
            option.name != serialOption().name)
            synopsis += QStringLiteral(" [%1]").arg(optionColumn(option));
    }
    if (!entry->arguments.isEmpty())
        synopsis += QLatin1Char(' ') + entry->arguments;
    QString text = QStringLiteral("Aufruf: %1\n\n%2\n\nOptionen:\n").arg(synopsis, entry->description);
    // Works on a copy, because << would otherwise append to the command table's own list.
    text += optionLines(QList<OptionEntry>(entry->options) << commonOptions());
    text += QLatin1Char('\n') + exitCodes;
    return text;
}

ParseOutcome parse(const QStringList &arguments, const QList<CommandSyntax> &commands)
{
    // Drops the program name, so rest.first() is the command or an option standing before it.
    QStringList rest = arguments.mid(1);
    // Before the command it holds for whatever follows; after it the command's parser takes it.
    bool verbose = false;
    // A loop, not a single test, so that a repeated --verbose is not mistaken for the command.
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
        // value() gives an empty text when nothing follows, which selects the general help. "help
        // write" and "--help write" both show the help for write.
        const QString command = rest.value(1);
        if (!command.isEmpty() && !findCommand(commands, command))
            return usageError(QStringLiteral("Unbekannter Befehl „%1“.").arg(command));
        outcome.text = helpText(command, commands);
        return outcome;
    }
    // Here -v means the version, not --verbose. It is understood only in place of the command;
    // behind one, no option "v" is registered.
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

    // Used through parse(), not process(): process() would print its own message and end the
    // program on an error, while here each result goes back to the caller as an outcome.
    QCommandLineParser parser;
    // Makes "-port" mean the same as "--port"; by default Qt would read it as the four short
    // options p, o, r and t. The search for a missing value below tests both spellings for this
    // reason.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
    parser.addOption(QCommandLineOption(verboseOption.name));
    // An empty valueName registers a switch, any other an option that must be followed by a value.
    // The command table alone decides this, so it has to agree with what the option's row in
    // optionRules() expects.
    for (const OptionEntry &option : entry->options)
        parser.addOption(QCommandLineOption(option.name, option.description, option.valueName));
    QStringList toParse = rest;
    toParse.first() = toolName + QLatin1Char(' ') + entry->name; // stands where the program name stood
    if (!parser.parse(toParse)) {
        // Unknown names are reported first, in German. What neither this test nor the loop below
        // explains, such as a value given to a switch, falls through to the parser's own text.
        if (!parser.unknownOptionNames().isEmpty())
            return usageError(QStringLiteral("%1: unbekannte Option „%2“.")
                                  .arg(entry->name, parser.unknownOptionNames().first()));
        for (const OptionEntry &option : entry->options) {
            const QString last = rest.last();
            // A value can be missing only at the very end, as in "write --port", because the
            // parser would take any following argument as the value. So comparing the last
            // argument is enough.
            if (!option.valueName.isEmpty() &&
                (last == QStringLiteral("--") + option.name || last == QStringLiteral("-") + option.name))
                return usageError(
                    QStringLiteral("%1: nach --%2 fehlt der Wert.").arg(entry->name, option.name));
        }
        return usageError(QStringLiteral("%1: %2").arg(entry->name, parser.errorText()));
    }
    // Comes before the values are checked, so --help works even without a device or with a bad
    // number. An unknown option has already ended in an error by then.
    if (parser.isSet(QStringLiteral("help"))) {
        ParseOutcome outcome;
        outcome.kind = ParseOutcome::Help;
        outcome.text = helpText(entry->name, commands);
        return outcome;
    }

    CliOptions options;
    // Has to be set before the walk, since the second "output" row asks for the command.
    options.command = entry->name;
    options.verbose = verbose || parser.isSet(verboseOption.name);
    const auto offers = [entry](const QString &name) {
        for (const OptionEntry &option : entry->options) {
            if (option.name == name)
                return true;
        }
        return false;
    };
    // Set before the walk so that --mqtt-prefix can replace it. Commands that do not offer the
    // option keep the field as it is.
    if (offers(QStringLiteral("mqtt-prefix")))
        options.mqttPrefix = QStringLiteral("veltrana");
    // An option a command offers without a rule here would be taken and then silently ignored.
    for (const OptionEntry &option : entry->options)
        Q_ASSERT_X(std::any_of(optionRules().cbegin(), optionRules().cend(),
                               [&option](const OptionRule &rule) { return rule.name == option.name; }),
                   "clioptions::parse", qPrintable(option.name));
    // The walk stops at the first value that does not fit; a cross-check standing before that row still wins.
    QStringList given;
    QString invalid;
    // One past the last row means that no row failed; every check then stands before it and is
    // run.
    int failedRow = optionRules().size();
    for (int row = 0; row < optionRules().size() && invalid.isEmpty(); ++row) {
        const OptionRule &rule = optionRules().at(row);
        // offers() is asked first because only the offered options were registered with the
        // parser.
        if (!offers(rule.name) || !parser.isSet(rule.name))
            continue;
        // Noted before the value is checked, so a name in `given` says that the option was typed,
        // not that its value was accepted.
        given << rule.name;
        invalid = rule.take(parser.values(rule.name), options);
        if (!invalid.isEmpty())
            failedRow = row;
    }
    for (const CrossCheck &cross : crossChecks()) {
        // With "--all --port A --count x" the row "count" fails. The check after "list" stands
        // before it, runs and wins with its message about --port and --all. The check after
        // "timeout" stands behind it and ends the loop: the rows after "count" were never taken,
        // so it would judge options that are only partly filled.
        if (ruleIndex(cross.after) >= failedRow)
            break;
        const QString reason = cross.check(options, offers, given);
        if (!reason.isEmpty()) {
            invalid = reason;
            break;
        }
    }
    if (!invalid.isEmpty())
        return usageError(QStringLiteral("%1: %2").arg(entry->name, invalid));

    // Looked at last, so a wrong option is reported before a wrong argument.
    const QStringList positional = parser.positionalArguments();
    switch (entry->operands) {
    case Operands::None:
        if (!positional.isEmpty())
            return usageError(
                QStringLiteral("%1: unerwartetes Argument „%2“.").arg(entry->name, positional.first()));
        break;
    case Operands::File:
        // No file and two files get the same message, which uses the command's `arguments` text as
        // the noun. Whether the file exists is left to the command.
        if (positional.size() != 1)
            return usageError(
                QStringLiteral("%1: bitte genau eine %2 angeben.").arg(entry->name, entry->arguments));
        options.file = positional.first();
        break;
    case Operands::Assignments:
        if (positional.isEmpty())
            return usageError(QStringLiteral("%1: bitte mindestens ein KEY=VALUE angeben.").arg(entry->name));
        // The first bad assignment ends the call, so no command starts with only part of its
        // values.
        for (const QString &assignment : positional) {
            QString reason;
            if (!takeAssignment(assignment, &options.assignments, &reason))
                return usageError(QStringLiteral("%1: %2").arg(entry->name, reason));
        }
        break;
    }

    // Of all the ways out of parse(), only this one hands the options on.
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Run;
    outcome.options = options;
    return outcome;
}

} // namespace clioptions
