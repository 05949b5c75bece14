/*
 * Turns a command line into a SimConfig value without starting or printing anything. Constant
 * option objects describe what may be given; fromArguments registers them with a Qt parser,
 * parses, and then fills the config in three passes for the device state, the device's faults and
 * the bootloader. Device values are checked as they are read, while the numeric options share one
 * Numbers object that remembers its first error, so that error has to be looked at before the
 * config is handed out. A failure at any point yields std::nullopt, and the partly filled config
 * is dropped.
 */
#include "sim/simconfig.h"

#include <QCommandLineParser>

#include <algorithm>

namespace {

using Option = QCommandLineOption;

// Expects Latin-1 bytes. A non-ASCII character from a UTF-8 source file would come out as two or
// more wrong characters, so the literals here should stay plain ASCII.
QString text(const char *latin1)
{
    return QString::fromLatin1(latin1);
}

// "\r", "\n", "\\" and "\xNN" in option values, so that control bytes can be given on a command line.
QByteArray unescaped(const QString &value)
{
    const QByteArray in = value.toUtf8();
    QByteArray out;
    for (int i = 0; i < in.size(); ++i) {
        // The length test keeps a lone backslash at the very end as it is, because there is no
        // next character to read.
        if (in.at(i) != '\\' || i + 1 >= in.size()) {
            out.append(in.at(i));
            continue;
        }
        const char next = in.at(++i);
        if (next == 'r')
            out.append('\r');
        else if (next == 'n')
            out.append('\n');
        else if (next == 'x' && i + 2 < in.size()) {
            // Here i stands on the x, and the condition above has made sure that two more bytes
            // follow it.
            bool ok = false;
            const int byte = in.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(byte));
                // Steps over both hex digits; the loop's own ++i then moves past the last of them.
                i += 2;
            } else {
                // Not hex: the prefix is put back and i stays on the x, so the two following
                // characters are handled as ordinary input. \xZZ therefore comes out unchanged.
                out.append("\\x");
            }
        } else {
            out.append(next);
        }
    }
    return out;
}

// These constants are built in order of definition before main() runs, so fromArguments must not
// be called from the initialiser of a global in another source file. The last argument, where four
// are given, is the default that the parser returns when the option is absent.
const Option variantOption(text("variant"), text("Device variant."), text("basic|W|WS"), text("W"));
const Option protocolOption(text("protocol"), text("Meter protocol = line setting the device uses."),
                            text("0|1|2"), text("1"));
const Option wireOption(text("wire-timing"), text("Deliver bytes as slowly as the line speed would."));
const Option latencyOption(text("latency-model"),
                           text("Hand bytes to the tool as an FTDI adapter does: 62 at a time or when its "
                                "latency timer (16 ms, 1 ms in low-latency mode) runs out."));
const Option noPulsesOption(text("no-pulses"), text("Keep meter reading and flow still."));
const Option ttyOption(text("tty"), text("Name of the fake adapter's tty."), text("name"), text("ttyUSB0"));
const Option serveOption(text("serve"), text("Start no tool; print the pty and run until stopped."));

// Faults of the firmware, each usable alone.
const Option
    versionOption(text("version-line"),
                  text("Version line the device sends after ACK (e.g. 2.00W, which does not begin with 1.)."),
                  text("text"));
const Option silentOption(text("silent"), text("Fault: answer nothing."));
const Option lateOption(text("late-reply"), text("Fault: the first reply byte comes this late."), text("ms"));
const Option chunkOption(text("chunked"),
                         text("Fault: replies in pieces of this many bytes (a token split across reads)."),
                         text("bytes"));
const Option chunkGapOption(text("chunk-gap"), text("Gap between the pieces of --chunked."), text("ms"),
                            text("100"));
const Option noiseOption(text("noise"),
                         text("Fault: these bytes before every reply (\\r, \\n, \\xNN allowed)."),
                         text("bytes"));
const Option echoOption(text("echo"), text("Fault: echo each frame before the reply."));
const Option unterminatedOption(text("unterminated-value"),
                                text("Fault: value lines without their closing \\r\\n."));
const Option
    ackRefusalOption(text("ack-and-refusal"),
                     text("Fault: answer writes with both ACK\\r\\n and VALUE_NOT_VALID in one reply."));
const Option unplugFramesOption(text("unplug-after-frames"),
                                text("Fault: pull the cable when this many frames have come in."), text("n"));
const Option repeatOption(text("doubled-reply"),
                          text("Fault: every reply goes out once more this much later."), text("ms"));

// The bootloader and its faults. Lines count from 1.
const Option
    announceOption(text("boot-announce-every"),
                   text("Repeat TN_BOOT this often until FLASH comes (0: once when the port opens)."),
                   text("ms"), text("500"));
const Option neverAnnounceOption(text("boot-never-announce"),
                                 text("Fault: the bootloader never announces itself."));
const Option splitAnnounceOption(text("boot-split-announce"),
                                 text("Fault: TN_BOOT in two pieces, 100 ms apart."));
const Option noGoAheadOption(text("boot-no-go-ahead"), text("Fault: no 0x06 after FLASH."));
const Option eraseOption(text("boot-erase-time"), text("Time between FLASH and the go-ahead 0x06."),
                         text("ms"), text("500"));
const Option pageOption(text("boot-page-size"), text("Flash page size; a full page is answered WRT_P."),
                        text("bytes"), text("128"));
const Option silentLineOption(text("boot-silent-at-line"), text("Fault: no answer to line n."), text("n"));
const Option wrongLineOption(text("boot-wrong-answer-at-line"), text("Fault: answer line n with 0x15."),
                             text("n"));
const Option splitLineOption(text("boot-split-answer-at-line"),
                             text("Fault: answer line n in two pieces, WRT and _P, 100 ms apart."),
                             text("n"));
const Option unplugLineOption(text("boot-unplug-at-line"),
                              text("Fault: pull the cable when line n has come in."), text("n"));
const Option
    resetsSettingsOption(text("boot-resets-settings"),
                         text("A flash loses the settings: the firmware restarts with factory values "
                              "(meter reading 0)."));

// An option has to be listed here as well as defined above; the parser reports one that is missing
// from these lists as unknown.
void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        text("Simulated Veltrana on a fake FTDI adapter; starts the tool given after "
             "-- (default: veltrana-configtool beside this program)."));
    parser.addHelpOption();
    parser.addOptions(
        {variantOption, protocolOption, wireOption, latencyOption, noPulsesOption, ttyOption, serveOption});
    parser.addOptions({versionOption, silentOption, lateOption, chunkOption, chunkGapOption, noiseOption,
                       echoOption, unterminatedOption, ackRefusalOption, unplugFramesOption, repeatOption});
    parser.addOptions({announceOption, neverAnnounceOption, splitAnnounceOption, noGoAheadOption, eraseOption,
                       pageOption, silentLineOption, wrongLineOption, splitLineOption, unplugLineOption,
                       resetsSettingsOption});
    parser.addPositionalArgument(text("tool"), text("Program to start, with its arguments."),
                                 text("[-- tool args...]"));
}

// Whole numbers of options: -1 when not given, a message when malformed.
class Numbers
{
public:
    explicit Numbers(const QCommandLineParser &parser) : parser(parser) {}
    int operator()(const Option &option, int minimum)
    {
        // An absent option with a default goes on to the conversion below, so its default is
        // checked like a typed value.
        if (!parser.isSet(option) && option.defaultValues().isEmpty())
            return -1;
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        // Only the first failure is kept. The result is returned even then, 0 for text that is no
        // number, so callers may store it but must check error before using it.
        if ((!ok || value < minimum) && error.isEmpty())
            error = QStringLiteral("--%1 wants a whole number from %2 on")
                        .arg(option.names().first())
                        .arg(minimum);
        return value;
    }
    QString error;

private:
    const QCommandLineParser &parser;
};

// Writes into *state as it goes, so the state is only usable when true is returned. Variant names
// are matched without regard to case.
bool readDevice(const QCommandLineParser &parser, SimDevice::State *state, QString *error)
{
    const QString variant = parser.value(variantOption);
    if (variant.compare(QLatin1String("basic"), Qt::CaseInsensitive) == 0) {
        state->variant = SimDevice::Variant::Basic;
    } else if (variant.compare(QLatin1String("WS"), Qt::CaseInsensitive) == 0) {
        state->variant = SimDevice::Variant::WS;
    } else if (variant.compare(QLatin1String("W"), Qt::CaseInsensitive) == 0) {
        state->variant = SimDevice::Variant::W;
    } else {
        *error = QStringLiteral("unknown variant %1 (basic, W or WS)").arg(variant);
        return false;
    }
    state->version = "1.05" + SimFirmware::versionSuffix(state->variant);
    bool ok = false;
    // A failed conversion also gives 0, which is a valid protocol, so ok has to be tested along
    // with the range.
    state->protocol = parser.value(protocolOption).toInt(&ok);
    if (!ok || state->protocol < 0 || state->protocol > 2) {
        *error = QStringLiteral("unknown protocol %1 (0, 1 or 2)").arg(parser.value(protocolOption));
        return false;
    }
    // A demo device with values worth reading.
    state->impulses = 100;
    state->meterReading = 4711.252;
    state->address = 12;
    state->channel = 5;
    state->txPower = 2;
    state->gain = 0;
    // Comes after the variant has set the version, so a given line replaces the whole text, suffix
    // included.
    if (parser.isSet(versionOption))
        state->version = parser.value(versionOption).toUtf8();
    return true;
}

void readFaults(const QCommandLineParser &parser, Numbers &number, SimConfig *config)
{
    SimDevice::Faults &faults = config->faults;
    // The -1 for an absent option is raised to 0.
    faults.firstByteDelayMs = std::max(0, number(lateOption, 0));
    // The minimum is 1, so in an accepted config 0 means that the option was not given; typing
    // --chunked 0 is an error. The frame count and the repeat delay below work the same way.
    faults.chunkBytes = std::max(0, number(chunkOption, 1));
    // Needs no clamp, since this option has a default and never reports itself as absent.
    faults.chunkGapMs = number(chunkGapOption, 0);
    faults.noise = unescaped(parser.value(noiseOption));
    faults.echo = parser.isSet(echoOption);
    faults.valueLineUnterminated = parser.isSet(unterminatedOption);
    faults.ackAndRefusal = parser.isSet(ackRefusalOption);
    faults.unplugAfterFrames = std::max(0, number(unplugFramesOption, 1));
    faults.repeatAfterMs = std::max(0, number(repeatOption, 1));
    config->silent = parser.isSet(silentOption);
}

void readBoot(const QCommandLineParser &parser, Numbers &number, SimConfig::Boot *boot)
{
    boot->announces = !parser.isSet(neverAnnounceOption);
    // Stays at its default of 500 even with --boot-never-announce, so it has to be read together
    // with announces.
    boot->announceEveryMs = number(announceOption, 0);
    boot->splitAnnounce = parser.isSet(splitAnnounceOption);
    boot->sendsGoAhead = !parser.isSet(noGoAheadOption);
    boot->eraseMs = number(eraseOption, 0);
    boot->pageSize = number(pageOption, 1);
    boot->silentAtLine = number(silentLineOption, 1);
    boot->wrongAnswerAtLine = number(wrongLineOption, 1);
    boot->splitAnswerAtLine = number(splitLineOption, 1);
    boot->unplugAtLine = number(unplugLineOption, 1);
    boot->resetsSettings = parser.isSet(resetsSettingsOption);
}

} // namespace

// error must not be null, while helpText and unknownOption may be.
std::optional<SimConfig> SimConfig::fromArguments(const QStringList &arguments, QString *error,
                                                  QString *helpText, bool *unknownOption)
{
    QCommandLineParser parser;
    addOptions(parser);
    error->clear();
    // parse() only reports failure, whereas process() would print a message and end the program.
    const bool parsed = parser.parse(arguments);
    if (unknownOption)
        *unknownOption = !parsed;
    if (!parsed) {
        *error = parser.errorText();
        return std::nullopt;
    }
    if (helpText)
        helpText->clear();
    // Tested before any value is read, so --help works even beside a bad --variant.
    if (parser.isSet(QStringLiteral("help"))) {
        if (helpText)
            *helpText = parser.helpText();
        return std::nullopt;
    }
    SimConfig config;
    if (!readDevice(parser, &config.state, error))
        return std::nullopt;
    Numbers number(parser);
    readFaults(parser, number, &config);
    readBoot(parser, number, &config.boot);
    // The faults are read before the bootloader options, so with several bad numbers the message
    // names the first in reading order, not in the order typed.
    if (!number.error.isEmpty()) {
        *error = number.error;
        return std::nullopt;
    }
    config.pulses = !parser.isSet(noPulsesOption);
    config.wireTiming = parser.isSet(wireOption);
    config.latencyModel = parser.isSet(latencyOption);
    config.ttyName = parser.value(ttyOption);
    config.serve = parser.isSet(serveOption);
    // What follows -- is taken unparsed: "-- tool --silent" gives the command tool, --silent and
    // leaves the device answering.
    config.command = parser.positionalArguments();
    return config;
}

// The names returned are ones that readDevice accepts for --variant.
QString SimConfig::variantName(SimDevice::Variant variant)
{
    switch (variant) {
    case SimDevice::Variant::Basic:
        return QStringLiteral("basic");
    case SimDevice::Variant::WS:
        return QStringLiteral("WS");
    case SimDevice::Variant::W:
        // Leaves the switch for the final return, which also gives the function a result for a
        // value outside the enumeration.
        break;
    }
    return QStringLiteral("W");
}
