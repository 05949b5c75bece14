#include "clioptions.h"

#include "settingkeys.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

namespace {

const QString toolName = QStringLiteral("veltrana-cli");

struct OptionEntry
{
    QString name;
    QString valueName; // empty: a switch
    QString description;
};

struct CommandEntry
{
    QString name;
    QString arguments; // positional part of the synopsis
    QString summary;
    QString description;
    QList<OptionEntry> options;
};

const OptionEntry portOption{QStringLiteral("port"), QStringLiteral("PORT"),
                             QStringLiteral("Port des Geräts, z. B. ttyUSB0; mehrmals für mehrere Geräte")};
const OptionEntry allOption{QStringLiteral("all"), QString(),
                            QStringLiteral("alle gefundenen Veltrana-Ports")};
const OptionEntry jsonOption{QStringLiteral("json"), QString(), QStringLiteral("Ausgabe als JSON")};

const QList<CommandEntry> &commands()
{
    static const QList<CommandEntry> entries = {
        {QStringLiteral("list"),
         QString(),
         QStringLiteral("Veltrana-Ports auflisten"),
         QStringLiteral("Listet die Ports, an denen ein Veltrana-Adapter (\"TALVENOR_GAS\") hängt, wie das\n"
                        "Fenster sie findet: Port, Seriennummer, Beschreibung."),
         {jsonOption}},
        {QStringLiteral("info"),
         QString(),
         QStringLiteral("Firmware, Variante und Protokoll anzeigen"),
         QStringLiteral("Verbindet wie das Fenster (Leitungseinstellungen 0, 1, 2) und zeigt die Firmware-\n"
                        "Version, die Variante (W, WS, basic) und das gefundene Protokoll (0 bis 2)."),
         {portOption, allOption, jsonOption}},
        {QStringLiteral("read"),
         QString(),
         QStringLiteral("Einstellungen lesen"),
         QStringLiteral("Liest die Einstellungen, die das Fenster für die Variante liest.\n"
                        "JSON-Schlüssel: port, firmware, variant, protocol, impulses, meter_reading, flow,\n"
                        "address, channel (1 bis 9), tx_power, rx_gain."),
         {portOption,
          allOption,
          jsonOption,
          {QStringLiteral("output"), QStringLiteral("DATEI"),
           QStringLiteral("dasselbe JSON in DATEI schreiben")}}},
        {QStringLiteral("write"),
         QStringLiteral("KEY=VALUE..."),
         QStringLiteral("Einstellungen schreiben"),
         QStringLiteral(
             "Schreibt die Werte in der angegebenen Reihenfolge. Schlüssel und erlaubte Werte:\n"
             "  protocol=0..2  impulses=10|100|200|...|1000  meter_reading>=0 (vier Nachkommastellen)\n"
             "  address=1..255  channel=1..9  tx_power=0..3  rx_gain=0..1\n"
             "Alle Werte werden geprüft, bevor etwas gesendet wird. Eine Ablehnung oder keine\n"
             "Antwort beendet das Schreiben für dieses Gerät."),
         {portOption, allOption}},
        {QStringLiteral("apply"),
         QStringLiteral("DATEI"),
         QStringLiteral("Einstellungen aus einer Datei übernehmen"),
         QStringLiteral("Liest das Gerät und schreibt nur die Werte aus DATEI (JSON wie von read), die\n"
                        "abweichen; meter_reading nur mit --with-meter-reading, Funkwerte nie auf ein\n"
                        "Gerät ohne Funk. Zeigt, was sich geändert hat."),
         {portOption,
          allOption,
          {QStringLiteral("with-meter-reading"), QString(),
           QStringLiteral("auch den Zählerstand übernehmen")}}},
        {QStringLiteral("flash"),
         QStringLiteral("DATEI.hex"),
         QStringLiteral("Firmware aufspielen"),
         QStringLiteral("Prüft die Intel-HEX-Datei wie der Firmware-Dialog und spielt sie auf. Beide Tasten\n"
                        "des Geräts halten, bis im Display \"Restart\" erscheint. Strg+C bricht sauber ab."),
         {portOption, allOption}},
        {QStringLiteral("monitor"),
         QString(),
         QStringLiteral("OBIS-Telegramme mitlesen"),
         QStringLiteral("Zeigt jedes Telegramm eines Geräts auf Protokoll 2 (es sendet von selbst) mit\n"
                        "Zeitstempel; mit --json ein Objekt je Telegramm und Zeile. Strg+C beendet."),
         {portOption,
          allOption,
          jsonOption,
          {QStringLiteral("count"), QStringLiteral("N"), QStringLiteral("nach N Telegrammen je Gerät enden")},
          {QStringLiteral("timeout"), QStringLiteral("SEKUNDEN"),
           QStringLiteral("Fehler, wenn so lange kein Telegramm kommt")}}},
    };
    return entries;
}

const CommandEntry *findCommand(const QString &name)
{
    for (const CommandEntry &entry : commands()) {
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

ParseOutcome usageError(const QString &reason)
{
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::UsageError;
    outcome.text = reason;
    return outcome;
}

bool positiveNumber(const QString &text, int *number)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return false;
    *number = text.toInt();
    return *number > 0;
}

} // namespace

namespace clioptions {

QString versionText()
{
    return toolName + QLatin1Char(' ') + QStringLiteral(VELTRANA_VERSION);
}

QString helpText(const QString &command)
{
    const CommandEntry *entry = findCommand(command);
    if (!entry) {
        QString text = QStringLiteral("Aufruf: %1 BEFEHL [OPTIONEN]\n\n"
                                      "Konfiguriert, liest und flasht Veltrana-Geräte aus Skripten.\n"
                                      "Mehrere Geräte (--port mehrmals oder --all) werden gleichzeitig "
                                      "bedient.\n\nBefehle:\n")
                           .arg(toolName);
        for (const CommandEntry &each : commands())
            text += QStringLiteral("  %1  %2\n").arg(each.name, -8).arg(each.summary);
        text += QStringLiteral("\nOptionen:\n");
        text += optionLines(
            {helpOption, {QStringLiteral("version"), QString(), QStringLiteral("Version anzeigen")}});
        text += QLatin1Char('\n') + exitCodes;
        text += QStringLiteral("\n\"%1 BEFEHL --help\" zeigt die Optionen eines Befehls.\n").arg(toolName);
        return text;
    }
    QString synopsis = QStringLiteral("%1 %2").arg(toolName, entry->name);
    const bool takesPort = entry->options.first().name == portOption.name;
    if (takesPort)
        synopsis += QStringLiteral(" (--port PORT... | --all)");
    for (const OptionEntry &option : entry->options) {
        if (option.name != portOption.name && option.name != allOption.name)
            synopsis += QStringLiteral(" [%1]").arg(optionColumn(option));
    }
    if (!entry->arguments.isEmpty())
        synopsis += QLatin1Char(' ') + entry->arguments;
    QString text = QStringLiteral("Aufruf: %1\n\n%2\n\nOptionen:\n").arg(synopsis, entry->description);
    text += optionLines(QList<OptionEntry>(entry->options) << helpOption);
    text += QLatin1Char('\n') + exitCodes;
    return text;
}

ParseOutcome parse(const QStringList &arguments)
{
    const QStringList rest = arguments.mid(1);
    if (rest.isEmpty())
        return usageError(
            QStringLiteral("Kein Befehl angegeben (%1 --help zeigt die Befehle).").arg(toolName));
    const QString first = rest.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help")) {
        ParseOutcome outcome;
        outcome.kind = ParseOutcome::Help;
        const QString command = rest.value(1);
        if (!command.isEmpty() && !findCommand(command))
            return usageError(QStringLiteral("Unbekannter Befehl „%1“.").arg(command));
        outcome.text = helpText(command);
        return outcome;
    }
    if (first == QLatin1String("--version") || first == QLatin1String("-v")) {
        ParseOutcome outcome;
        outcome.kind = ParseOutcome::Version;
        outcome.text = versionText();
        return outcome;
    }
    const CommandEntry *entry = findCommand(first);
    if (!entry)
        return usageError(
            QStringLiteral("Unbekannter Befehl „%1“ (%2 --help zeigt die Befehle).").arg(first, toolName));

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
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
        outcome.text = helpText(entry->name);
        return outcome;
    }

    CliOptions options;
    options.command = entry->name;
    const auto has = [&](const QString &name) {
        for (const OptionEntry &option : entry->options) {
            if (option.name == name)
                return true;
        }
        return false;
    };
    if (has(portOption.name)) {
        for (const QString &port : parser.values(portOption.name)) {
            if (port.isEmpty())
                return usageError(QStringLiteral("%1: --port braucht einen Portnamen.").arg(entry->name));
            if (!options.ports.contains(port))
                options.ports << port;
        }
        options.all = parser.isSet(allOption.name);
        if (options.all && !options.ports.isEmpty())
            return usageError(QStringLiteral("%1: --port und --all schließen sich aus.").arg(entry->name));
        if (!options.all && options.ports.isEmpty())
            return usageError(QStringLiteral("%1: bitte --port PORT oder --all angeben.").arg(entry->name));
    }
    options.json = has(jsonOption.name) && parser.isSet(jsonOption.name);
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

    const QStringList positional = parser.positionalArguments();
    if (entry->arguments.isEmpty()) {
        if (!positional.isEmpty())
            return usageError(
                QStringLiteral("%1: unerwartetes Argument „%2“.").arg(entry->name, positional.first()));
    } else if (entry->name == QLatin1String("write")) {
        if (positional.isEmpty())
            return usageError(QStringLiteral("write: bitte mindestens ein KEY=VALUE angeben."));
        for (const QString &assignment : positional) {
            const int equals = assignment.indexOf(QLatin1Char('='));
            const QString name = assignment.left(equals);
            const SettingKey *key = equals > 0 ? settingkeys::find(name) : nullptr;
            if (!key)
                return usageError(
                    QStringLiteral("write: „%1“ ist kein KEY=VALUE mit einem schreibbaren Schlüssel (%2).")
                        .arg(assignment, [] {
                            QStringList names;
                            for (const SettingKey &each : settingkeys::all())
                                names << each.name();
                            return names.join(QStringLiteral(", "));
                        }()));
            QString reason;
            const auto text = settingkeys::valueText(*key, assignment.mid(equals + 1), &reason);
            if (!text)
                return usageError(QStringLiteral("write: %1: %2.").arg(name, reason));
            options.assignments.append({name, *text});
        }
    } else {
        if (positional.size() != 1)
            return usageError(
                QStringLiteral("%1: bitte genau eine %2 angeben.").arg(entry->name, entry->arguments));
        options.file = positional.first();
    }

    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Run;
    outcome.options = options;
    return outcome;
}

} // namespace clioptions
