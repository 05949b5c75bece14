/*
 * Holds the tool's commands as one table, so that parser, help and dispatch work from the same
 * rows. all() builds the table on first use, syntaxes() derives from it the part that the parser
 * and the help take, and find() looks up the row for the command name that came out of parsing. A
 * call therefore passes through here twice: clitool::run first hands syntaxes() to the parser,
 * then uses the found row's run for the chosen ports, or its job for each device in a station run.
 * Both lists are built once and stay unchanged until the program ends.
 */
#include "commandtable.h"

#include "applycommand.h"
#include "flashcommand.h"
#include "listcommand.h"
#include "monitorcommand.h"
#include "readcommand.h"
#include "restorecommand.h"
#include "writecommand.h"

#include <utility>

// The syntax is taken by value and moved, so a row written in place gives its strings and options
// to the member. In the initialisers the name in brackets is the parameter, not the member; after
// the move the parameter syntax is spent and must not be read in the body.
Command::Command(CommandSyntax syntax, CommandHandler handler, DeviceJob job)
    : syntax(std::move(syntax)), run(handler), job(job)
{
    // Here run is the member, as the parameter is called handler. Every row needs it, because
    // clitool::run calls it without a check. job is not asserted: list and monitor have no
    // per-device job and leave it out. The check only works in builds with Qt's assertions on.
    Q_ASSERT(run);
}

namespace commandtable {

// Builds the rows on the first call and returns the same list from then on; C++ makes the
// initialisation of a local static happen once, even with several threads. To add a command, add a
// row: parser, help and dispatch pick it up from here. Two rules tie a row together. A row that
// lists waitOption needs a job as its last value, since clitool::run calls the job in a station
// run without checking it. And a row that takes --port lists portOption first, because that place
// marks a command as one that works on devices.
const QList<Command> &all()
{
    using clioptions::allOption;
    using clioptions::jsonOption;
    using clioptions::portOption;
    using clioptions::reportOption;
    using clioptions::serialOption;
    using clioptions::waitOption;
    // What every command with a per-device job takes to end a station run.
    const OptionEntry stationCount{QStringLiteral("count"), QStringLiteral("N"),
                                   QStringLiteral("mit --wait: nach N Geräten enden")};
    // Shares its name, like stationCount, with an option that monitor defines for itself, and the
    // meaning differs: here the time running out ends the station run, while in monitor a silence
    // that long is an error; count is devices here and telegrams per device there. A row should
    // list one pair or the other, never both, or the same name stands in it twice.
    const OptionEntry stationTimeout{
        QStringLiteral("timeout"), QStringLiteral("SEKUNDEN"),
        QStringLiteral("mit --wait: enden, wenn so lange kein Gerät kommt und keines bedient wird")};
    // Each row is the CommandSyntax in its own braces, in the order name, operands, arguments,
    // summary, description, options, then the run handler and the job. An option with an empty
    // value name is a switch. The defaults quoted in the texts (30 and 120 seconds for flash, 1000
    // telegrams for monitor) repeat those in CliOptions, so change both together. The meter limit
    // stands in the flash and the restore text: two hours after a backup it allows 2 * 160 + 1 =
    // 321 m3 of growth. restore's --list never reaches the row's run, as clitool::run branches off
    // before it looks for ports.
    static const QList<Command> rows = {
        {{QStringLiteral("list"),
          Operands::None,
          QString(),
          QStringLiteral("Veltrana-Ports auflisten"),
          QStringLiteral("Listet die Ports, an denen ein Veltrana-Adapter (\"TALVENOR_GAS\") hängt, wie das\n"
                         "Fenster sie findet: Port, Seriennummer, Beschreibung."),
          {jsonOption()}},
         listcommand::run},
        {{QStringLiteral("info"),
          Operands::None,
          QString(),
          QStringLiteral("Firmware, Variante und Protokoll anzeigen"),
          QStringLiteral("Verbindet wie das Fenster (Leitungseinstellungen 0, 1, 2) und zeigt die Firmware-\n"
                         "Version, die Variante (W, WS, basic) und das gefundene Protokoll (0 bis 2)."),
          {portOption(), serialOption(), allOption(), jsonOption(), reportOption(), waitOption(),
           stationCount, stationTimeout}},
         readcommand::runInfo,
         readcommand::infoJob},
        {{QStringLiteral("read"),
          Operands::None,
          QString(),
          QStringLiteral("Einstellungen lesen"),
          QStringLiteral("Liest die Einstellungen, die das Fenster für die Variante liest.\n"
                         "JSON-Schlüssel: port, firmware, variant, protocol, impulses, meter_reading, flow,\n"
                         "address, channel (1 bis 9), tx_power, rx_gain."),
          {portOption(),
           serialOption(),
           allOption(),
           jsonOption(),
           {QStringLiteral("output"), QStringLiteral("DATEI"),
            QStringLiteral("dasselbe JSON in DATEI schreiben")},
           reportOption(),
           waitOption(),
           stationCount,
           stationTimeout}},
         readcommand::runRead,
         readcommand::readJob},
        {{QStringLiteral("write"),
          Operands::Assignments,
          QStringLiteral("KEY=VALUE..."),
          QStringLiteral("Einstellungen schreiben"),
          QStringLiteral(
              "Schreibt die Werte in der angegebenen Reihenfolge. Schlüssel und erlaubte Werte:\n"
              "  protocol=0..2  impulses=10|100|200|...|1000  meter_reading>=0 (vier Nachkommastellen)\n"
              "  address=1..255  channel=1..9  tx_power=0..3  rx_gain=0..1\n"
              "Alle Werte werden geprüft, bevor etwas gesendet wird. Eine Ablehnung oder keine\n"
              "Antwort beendet das Schreiben für dieses Gerät."),
          {portOption(), serialOption(), allOption(), reportOption(), waitOption(), stationCount,
           stationTimeout}},
         writecommand::run,
         writecommand::job},
        {{QStringLiteral("apply"),
          Operands::File,
          QStringLiteral("DATEI"),
          QStringLiteral("Einstellungen aus einer Datei übernehmen"),
          QStringLiteral("Liest das Gerät und schreibt nur die Werte aus DATEI (JSON wie von read), die\n"
                         "abweichen; meter_reading nur mit --with-meter-reading, Funkwerte nie auf ein\n"
                         "Gerät ohne Funk. Zeigt, was sich geändert hat."),
          {portOption(),
           serialOption(),
           allOption(),
           {QStringLiteral("with-meter-reading"), QString(),
            QStringLiteral("auch den Zählerstand übernehmen")},
           reportOption(),
           waitOption(),
           stationCount,
           stationTimeout}},
         applycommand::run,
         applycommand::job},
        {{QStringLiteral("flash"),
          Operands::File,
          QStringLiteral("DATEI.hex"),
          QStringLiteral("Firmware aufspielen"),
          QStringLiteral(
              "Prüft die Intel-HEX-Datei wie der Firmware-Dialog und spielt sie auf. Beide Tasten\n"
              "des Geräts halten, bis im Display \"Restart\" erscheint. Strg+C bricht sauber ab.\n"
              "Vorher werden die Einstellungen gelesen und als JSON (wie read --output) gesichert,\n"
              "standardmäßig unter veltrana-configtool/backups/ im Datenordner des Benutzers (nur für\n"
              "ihn lesbar). Nach dem Update wartet flash auf den Neustart, verbindet wie info, meldet\n"
              "die Firmware vorher und nachher und schreibt abweichende Einstellungen zurück (das\n"
              "Protokoll zuletzt; den Zählerstand, wenn er verloren ist: kleiner als gesichert oder\n"
              "um mehr als 160 m3 je Stunde seit der Sicherung plus 1 m3 gewachsen).\n"
              "Scheitert ein Update (abgebrochen, falsche Firmware oder Variante, kein Neustart),\n"
              "bleibt die Sicherung offen: jeder weitere flash des Geräts und restore nehmen die\n"
              "Einstellungen aus ihr, auch wenn das Gerät stumm im Bootloader wartet. Antwortet ein\n"
              "Gerät mit einem Zählerstand, den das Gerät der offenen Sicherung nicht haben kann, ist\n"
              "es ein anderes: nichts wird geflasht. Wurde \"FLASH\" nie gesendet, bleibt nichts offen.\n"
              "Ein stummes Gerät ohne offene Sicherung wird nur mit --allow-no-backup geflasht (ohne\n"
              "Sicherung und Wiederherstellung). Ein nicht lesbares Journal oder eine nicht lesbare\n"
              "offene Sicherung hält jedes Update an, bis --discard-pending den Eintrag schließt.\n"
              "Die Einstellungen zurückholen: restore --list, restore --port PORT."),
          {portOption(),
           serialOption(),
           allOption(),
           {QStringLiteral("restart-timeout"), QStringLiteral("SEKUNDEN"),
            QStringLiteral("so lange auf den Neustart warten (Standard 30)")},
           {QStringLiteral("expect-version"), QStringLiteral("VERSION"),
            QStringLiteral("jede andere Firmware nach dem Update ist ein Fehler, z. B. 1.06 oder 1.06W (auch "
                           "die Variante)")},
           {QStringLiteral("backup"), QStringLiteral("DATEI"),
            QStringLiteral("Sicherung in DATEI schreiben (ein Ordner: eine Datei je Gerät darin)")},
           {QStringLiteral("no-restore"), QString(),
            QStringLiteral("nichts zurückschreiben, nur die Abweichungen zeigen")},
           {QStringLiteral("bootloader-timeout"), QStringLiteral("SEKUNDEN"),
            QStringLiteral("so lange auf den Bootloader warten (Standard 120, 0 = ohne Grenze)")},
           {QStringLiteral("allow-no-backup"), QString(),
            QStringLiteral("ein stummes Gerät ohne offene Sicherung trotzdem flashen")},
           {QStringLiteral("discard-pending"), QString(),
            QStringLiteral("den offenen Eintrag des Adapters schließen (die Sicherungsdatei bleibt) und das "
                           "Gerät neu sichern")},
           reportOption(),
           waitOption(),
           stationCount,
           stationTimeout}},
         flashcommand::run,
         [](const CliOptions &options, const QString &port) {
             // Gives flashDevice the two-parameter form of a job and passes its result on. It
             // captures nothing, so no state is carried from one device to the next here. In a
             // station run clitool::run has called checkBeforeFlash once before the first device
             // is served.
             return flashcommand::flashDevice(options, port);
         }},
        {{QStringLiteral("restore"),
          Operands::None,
          QString(),
          QStringLiteral("Einstellungen aus einer Sicherung zurückschreiben"),
          QStringLiteral(
              "Schreibt die Einstellungen einer Sicherung zurück, die flash angelegt hat: die offene\n"
              "Sicherung eines nicht beendeten Updates, sonst die neueste des Geräts, oder --from DATEI.\n"
              "Nur was abweicht, das Protokoll zuletzt, jede Änderung als key: alt -> neu. Den\n"
              "Zählerstand behält das Gerät nur, wenn er nicht kleiner ist und höchstens um 160 m3 je\n"
              "Stunde seit der Sicherung (plus 1 m3) gewachsen ist. Schließt den offenen Eintrag nur,\n"
              "wenn dessen eigene Sicherung ganz zurückgeschrieben ist; eine Sicherung mit einer Zeit\n"
              "in der Zukunft wird nie von selbst als neueste gewählt.\n"
              "--list zeigt die Sicherungen (Zeit, Seriennummer, Firmware, Zählerstand, offen)."),
          {portOption(),
           serialOption(),
           allOption(),
           {QStringLiteral("from"), QStringLiteral("DATEI"),
            QStringLiteral("diese Sicherung zurückschreiben (nur eine des Geräts)")},
           {QStringLiteral("other-device"), QString(),
            QStringLiteral("mit --from: auch eine Sicherung ohne oder mit anderer Seriennummer, auf genau "
                           "ein Gerät")},
           {QStringLiteral("discard-pending"), QString(),
            QStringLiteral("den offenen Eintrag des Adapters schließen (die Sicherungsdatei bleibt)")},
           {QStringLiteral("dry-run"), QString(),
            QStringLiteral("nichts schreiben, nur die Abweichungen zeigen")},
           {QStringLiteral("list"), QString(),
            QStringLiteral("die Sicherungen auflisten (mit --serial SN nur die eines Geräts)")},
           jsonOption(),
           reportOption(),
           waitOption(),
           stationCount,
           stationTimeout}},
         restorecommand::run,
         restorecommand::job},
        {{QStringLiteral("monitor"),
          Operands::None,
          QString(),
          QStringLiteral("OBIS-Telegramme mitlesen"),
          QStringLiteral("Zeigt jedes Telegramm eines Geräts auf Protokoll 2 (es sendet von selbst) mit\n"
                         "Zeitstempel; mit --json ein Objekt je Telegramm und Zeile. Strg+C beendet.\n"
                         "--output schreibt je Wert einen Datensatz (time, serial, port, identification,\n"
                         "code, value, unit); eine Lücke mit --follow als code \"gap\" (value: seit wann).\n"
                         "MQTT-Zugang ohne --mqtt-credentials aus VELTRANA_MQTT_USERNAME und\n"
                         "VELTRANA_MQTT_PASSWORD. Über MQTT geht ein Zählerstand, der fällt oder stärker\n"
                         "steigt, als ein Zähler zählen kann, erst nach 3 übereinstimmenden Telegrammen;\n"
                         "Telegramme mit falscher Prüfsumme werden verworfen."),
          {portOption(),
           serialOption(),
           allOption(),
           jsonOption(),
           reportOption(),
           {QStringLiteral("count"), QStringLiteral("N"),
            QStringLiteral("nach N Telegrammen je Gerät enden")},
           {QStringLiteral("timeout"), QStringLiteral("SEKUNDEN"),
            QStringLiteral("Fehler, wenn so lange kein Telegramm kommt")},
           {QStringLiteral("output"), QStringLiteral("DATEI"),
            QStringLiteral("jeden Wert an DATEI anhängen (.csv oder .jsonl)")},
           {QStringLiteral("daily"), QString(),
            QStringLiteral("Datum im Dateinamen, um Mitternacht eine neue Datei")},
           {QStringLiteral("follow"), QString(),
            QStringLiteral("nach dem Abziehen auf denselben Adapter warten und weitermachen")},
           {QStringLiteral("mqtt"), QStringLiteral("URL"),
            QStringLiteral("an einen MQTT-Broker senden: mqtt://HOST[:PORT], mqtts://HOST[:PORT]")},
           {QStringLiteral("mqtt-prefix"), QStringLiteral("PRÄFIX"),
            QStringLiteral("Themenanfang statt veltrana")},
           {QStringLiteral("mqtt-credentials"), QStringLiteral("DATEI"),
            QStringLiteral("username=/password= aus DATEI (nur für den Besitzer lesbar)")},
           {QStringLiteral("mqtt-ca"), QStringLiteral("DATEI"),
            QStringLiteral("CA-Zertifikat für mqtts:// statt der Systemzertifikate")},
           {QStringLiteral("mqtt-queue"), QStringLiteral("N"),
            QStringLiteral("so viele Telegramme halten, solange der Broker fehlt (1000)")},
           {QStringLiteral("state-dir"), QStringLiteral("ORDNER"),
            QStringLiteral("veröffentlichten und zurückgehaltenen Zählerstand je Adapter hier halten")},
           {QStringLiteral("quiet"), QString(),
            QStringLiteral("keine Telegramme, nur Start, Abziehen, Broker und stündlich eine Übersicht")}}},
         monitorcommand::run},
    };
    // Handed out by reference, not as a copy: the pointers find returns point into this very list
    // and stay good because it is const and lives until the program ends.
    return rows;
}

// The table without its handlers, in the same order, so the parser and the help can work on it
// without knowing the command functions. clitool::run needs it before the command is known.
const QList<CommandSyntax> &syntaxes()
{
    // The lambda is called on the spot, so the list can be filled in a loop and still be const. It
    // runs on the first call only and builds the rows through all() if they are not there yet.
    // all() must not call syntaxes() in turn: entering a static's initialisation again while it
    // runs is undefined behaviour.
    static const QList<CommandSyntax> syntaxes = [] {
        QList<CommandSyntax> list;
        // Copies the syntax, but Qt's strings and lists share their data until one side changes,
        // so the texts are not duplicated.
        for (const Command &row : all())
            list << row.syntax;
        return list;
    }();
    return syntaxes;
}

// Finds the row by its exact name, upper and lower case included: "Read" does not match "read".
// The caller gets a pointer into the table and must not delete it. A walk through eight rows needs
// no index.
const Command *find(const QString &name)
{
    // The row must stay a reference: with a copy as the loop variable, the address returned below
    // would point to an object that is gone once the function returns.
    for (const Command &row : all()) {
        // The first match wins, so a second row with the same name would never be reached.
        if (row.syntax.name == name)
            return &row;
    }
    // An unknown or empty name ends here, as no row has an empty one. Callers must check for null;
    // clitool::run turns it into a usage error with exit status 2.
    return nullptr;
}

} // namespace commandtable
