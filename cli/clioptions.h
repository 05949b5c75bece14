#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// What one call of veltrana-cli asks for, its values already checked.
struct CliOptions
{
    QString command;
    QStringList ports;   // --port, in the order given, each once (a path as given, resolved later)
    QStringList serials; // --serial, adapter serial numbers, each once
    bool all = false;    // --all
    bool wait = false;   // --wait: serve each Veltrana as it is plugged in
    QString report;      // --report FILE (.csv, .jsonl or .xml)
    bool json = false;
    QString output;                             // read --output FILE
    QString file;                               // apply FILE, flash FILE.hex
    QList<QPair<QString, QString>> assignments; // write: key and the value text to send, in order
    bool withMeterReading = false;              // apply --with-meter-reading
    int count = 0;                              // monitor, --wait: --count, 0 = until stopped
    int timeoutSeconds = 0;                     // monitor, --wait: --timeout, 0 = none
    bool verbose = false;                       // --verbose, any command: the core's log on standard error
    int restartTimeoutSeconds = 30;             // flash --restart-timeout: how long the restart may take
    QString expectVersion;                      // flash --expect-version, empty = any
    QString backup;                             // flash --backup FILE or folder, empty = the data folder
    bool noRestore = false;                     // flash --no-restore
    int bootloaderTimeoutSeconds = 120;         // flash --bootloader-timeout, 0 = for ever
    bool allowNoBackup = false;                 // flash --allow-no-backup
    bool discardPending = false;                // flash, restore --discard-pending
    bool otherDevice = false;                   // restore --other-device
    QString from;                               // restore --from FILE
    bool dryRun = false;                        // restore --dry-run
    bool list = false;                          // restore --list: no device
    // monitor: the log file (in `output`, .csv or .jsonl), following the adapter, MQTT
    bool daily = false;      // --daily: the date in the log's name, a new file each day
    bool follow = false;     // --follow: wait for an unplugged adapter and go on
    QString mqttUrl;         // --mqtt mqtt://host[:port] or mqtts://...
    QString mqttPrefix;      // --mqtt-prefix, "veltrana" when not given
    QString mqttCredentials; // --mqtt-credentials FILE
    QString mqttCa;          // --mqtt-ca FILE
    int mqttQueue = 1000;    // --mqtt-queue: states kept while the broker is away
    QString stateDir;        // --state-dir FOLDER: the last published meter reading per adapter
    bool quiet = false;      // --quiet: starts, unplugs, the broker and an hourly summary, no telegrams

    // Several devices answer as a JSON array, one device as an object.
    bool manyDevices() const { return all || wait || ports.size() + serials.size() > 1; }
};

struct ParseOutcome
{
    enum Kind
    {
        Run,
        Help,
        Version,
        UsageError
    };
    Kind kind = UsageError;
    CliOptions options;
    QString text; // help text, version line or the German reason of a usage error
};

// One option of a command as the parser takes it and the help shows it.
struct OptionEntry
{
    QString name;
    QString valueName; // empty: a switch
    QString description;
};

// What a command takes after its options.
enum class Operands
{
    None,
    File,       // exactly one, into CliOptions::file
    Assignments // one or more KEY=VALUE, checked, into CliOptions::assignments
};

// A command as the parser and the help see it. A command that works on devices has --port first (and takes
// --serial and --all with it); --verbose
// and --help every command takes without a row naming them.
struct CommandSyntax
{
    QString name;
    Operands operands = Operands::None;
    QString arguments; // the operands in the synopsis
    QString summary;
    QString description;
    QList<OptionEntry> options;
};

namespace clioptions {

// The options the parser itself gives a meaning to; the others it hands over by name.
const OptionEntry &portOption();
const OptionEntry &allOption();
const OptionEntry &jsonOption();
const OptionEntry &serialOption();
const OptionEntry &reportOption();
const OptionEntry &waitOption();

// What the tool takes without a command (--help, --version, --verbose), and what every command takes beside
// its row's options (--verbose, --help), as the help lists them.
const QList<OptionEntry> &toolOptions();
const QList<OptionEntry> &commonOptions();

// `arguments` as the process got them, program name first; `commands` the tool's command table.
ParseOutcome parse(const QStringList &arguments, const QList<CommandSyntax> &commands);
// The tool's help for an empty command, else the command's.
QString helpText(const QString &command, const QList<CommandSyntax> &commands);
QString versionText();

} // namespace clioptions
