// veltrana-sim: a simulated Veltrana on a fake FTDI adapter, for trying the tool without hardware.
//
//   veltrana-sim [device, bootloader and fault options, see --help] [--serve | -- <tool> [args...]]
//
// Builds a umockdev testbed with one "TALVENOR_GAS" adapter, runs the device on the pty behind it and starts
// the tool (default: veltrana-configtool beside this executable) as a child with the line-setting spy
// preloaded; exits with the tool's exit code. While the tool's port runs raw at 38400 baud the bootloader
// answers instead of the firmware, as if both keys had been held; after the end-of-file record it restarts
// the firmware with the version found in the flashed image. --serve starts no tool and prints the pty, for
// other serial programs.
#include "sim/simbootloader.h"
#include "sim/simdevice.h"
#include "sim/testbed.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdlib.h>
#include <unistd.h>

namespace {

std::atomic<int> pendingSignal{0};

void onSignal(int signal)
{
    pendingSignal = signal;
}

// The testbed only works inside umockdev's preload; start over under umockdev-wrapper when it is missing.
void reexecUnderUmockdev(char **argv)
{
    if (qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("libumockdev-preload")))
        return;
    std::vector<char *> args;
    args.push_back(const_cast<char *>("umockdev-wrapper"));
    for (char **arg = argv; *arg; ++arg)
        args.push_back(*arg);
    args.push_back(nullptr);
    ::execvp("umockdev-wrapper", args.data());
    ::perror("veltrana-sim: cannot run umockdev-wrapper");
    ::_exit(127);
}

// "\r", "\n", "\\" and "\xNN" in option values, so that control bytes can be given on a command line.
QByteArray unescaped(const QString &text)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    for (int i = 0; i < in.size(); ++i) {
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
            bool ok = false;
            const int value = in.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(value));
                i += 2;
            } else {
                out.append("\\x");
            }
        } else {
            out.append(next);
        }
    }
    return out;
}

// The tool's port is open, raw and at 38400 baud: the firmware-update worker wants the bootloader.
bool toolWantsBootloader(const PtyEnd &end)
{
    return end.toolAttached() && end.toolBaud() == 38400;
}

} // namespace

int main(int argc, char **argv)
{
    reexecUnderUmockdev(argv);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("veltrana-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated Veltrana on a fake FTDI adapter; starts the tool given after -- "
                       "(default: veltrana-configtool beside this program)."));
    parser.addHelpOption();
    const QCommandLineOption variantOption(QStringLiteral("variant"), QStringLiteral("Device variant."),
                                           QStringLiteral("basic|W|WS"), QStringLiteral("W"));
    const QCommandLineOption protocolOption(QStringLiteral("protocol"),
                                            QStringLiteral("Meter protocol = line setting the device uses."),
                                            QStringLiteral("0|1|2"), QStringLiteral("1"));
    const QCommandLineOption wireOption(QStringLiteral("wire-timing"),
                                        QStringLiteral("Deliver bytes as slowly as the line speed would."));
    const QCommandLineOption noPulsesOption(QStringLiteral("no-pulses"),
                                            QStringLiteral("Keep meter reading and flow still."));
    const QCommandLineOption ttyOption(QStringLiteral("tty"),
                                       QStringLiteral("Name of the fake adapter's tty."),
                                       QStringLiteral("name"), QStringLiteral("ttyUSB0"));
    const QCommandLineOption serveOption(
        QStringLiteral("serve"), QStringLiteral("Start no tool; print the pty and run until stopped."));
    parser.addOptions({variantOption, protocolOption, wireOption, noPulsesOption, ttyOption, serveOption});

    // Faults of the firmware, each usable alone.
    const QCommandLineOption versionOption(
        QStringLiteral("version-line"),
        QStringLiteral("Version line the device sends after ACK (e.g. 2.00W, which does not begin with 1.)."),
        QStringLiteral("text"));
    const QCommandLineOption silentOption(QStringLiteral("silent"), QStringLiteral("Fault: answer nothing."));
    const QCommandLineOption lateOption(QStringLiteral("late-reply"),
                                        QStringLiteral("Fault: the first reply byte comes this late."),
                                        QStringLiteral("ms"));
    const QCommandLineOption chunkOption(
        QStringLiteral("chunked"),
        QStringLiteral("Fault: replies in pieces of this many bytes (a token split across reads)."),
        QStringLiteral("bytes"));
    const QCommandLineOption chunkGapOption(QStringLiteral("chunk-gap"),
                                            QStringLiteral("Gap between the pieces of --chunked."),
                                            QStringLiteral("ms"), QStringLiteral("100"));
    const QCommandLineOption noiseOption(
        QStringLiteral("noise"),
        QStringLiteral("Fault: these bytes before every reply (\\r, \\n, \\xNN allowed)."),
        QStringLiteral("bytes"));
    const QCommandLineOption echoOption(QStringLiteral("echo"),
                                        QStringLiteral("Fault: echo each frame before the reply."));
    const QCommandLineOption unterminatedOption(
        QStringLiteral("unterminated-value"),
        QStringLiteral("Fault: value lines without their closing \\r\\n."));
    const QCommandLineOption ackRefusalOption(
        QStringLiteral("ack-and-refusal"),
        QStringLiteral("Fault: answer writes with both ACK\\r\\n and VALUE_NOT_VALID in one reply."));
    const QCommandLineOption unplugFramesOption(
        QStringLiteral("unplug-after-frames"),
        QStringLiteral("Fault: pull the cable when this many frames have come in."), QStringLiteral("n"));
    const QCommandLineOption repeatOption(
        QStringLiteral("doubled-reply"),
        QStringLiteral("Fault: every reply goes out once more this much later."), QStringLiteral("ms"));
    parser.addOptions({versionOption, silentOption, lateOption, chunkOption, chunkGapOption, noiseOption,
                       echoOption, unterminatedOption, ackRefusalOption, unplugFramesOption, repeatOption});

    // The bootloader and its faults. Lines count from 1.
    const QCommandLineOption announceOption(
        QStringLiteral("boot-announce-every"),
        QStringLiteral("Repeat TN_BOOT this often until FLASH comes (0: once when the port opens)."),
        QStringLiteral("ms"), QStringLiteral("500"));
    const QCommandLineOption neverAnnounceOption(
        QStringLiteral("boot-never-announce"),
        QStringLiteral("Fault: the bootloader never announces itself."));
    const QCommandLineOption splitAnnounceOption(
        QStringLiteral("boot-split-announce"), QStringLiteral("Fault: TN_BOOT in two pieces, 100 ms apart."));
    const QCommandLineOption noGoAheadOption(QStringLiteral("boot-no-go-ahead"),
                                             QStringLiteral("Fault: no 0x06 after FLASH."));
    const QCommandLineOption eraseOption(QStringLiteral("boot-erase-time"),
                                         QStringLiteral("Time between FLASH and the go-ahead 0x06."),
                                         QStringLiteral("ms"), QStringLiteral("500"));
    const QCommandLineOption pageOption(QStringLiteral("boot-page-size"),
                                        QStringLiteral("Flash page size; a full page is answered WRT_P."),
                                        QStringLiteral("bytes"), QStringLiteral("128"));
    const QCommandLineOption silentLineOption(QStringLiteral("boot-silent-at-line"),
                                              QStringLiteral("Fault: no answer to line n."),
                                              QStringLiteral("n"));
    const QCommandLineOption wrongLineOption(QStringLiteral("boot-wrong-answer-at-line"),
                                             QStringLiteral("Fault: answer line n with 0x15."),
                                             QStringLiteral("n"));
    const QCommandLineOption splitLineOption(
        QStringLiteral("boot-split-answer-at-line"),
        QStringLiteral("Fault: answer line n in two pieces, WRT and _P, 100 ms apart."), QStringLiteral("n"));
    const QCommandLineOption unplugLineOption(
        QStringLiteral("boot-unplug-at-line"),
        QStringLiteral("Fault: pull the cable when line n has come in."), QStringLiteral("n"));
    parser.addOptions({announceOption, neverAnnounceOption, splitAnnounceOption, noGoAheadOption, eraseOption,
                       pageOption, silentLineOption, wrongLineOption, splitLineOption, unplugLineOption});
    parser.addPositionalArgument(QStringLiteral("tool"),
                                 QStringLiteral("Program to start, with its arguments."),
                                 QStringLiteral("[-- tool args...]"));
    parser.process(app);

    SimDevice::State state;
    const QString variant = parser.value(variantOption);
    if (variant.compare(QLatin1String("basic"), Qt::CaseInsensitive) == 0) {
        state.variant = SimDevice::Variant::Basic;
        state.version = "1.05";
    } else if (variant.compare(QLatin1String("WS"), Qt::CaseInsensitive) == 0) {
        state.variant = SimDevice::Variant::WS;
        state.version = "1.05WS";
    } else if (variant.compare(QLatin1String("W"), Qt::CaseInsensitive) == 0) {
        state.variant = SimDevice::Variant::W;
        state.version = "1.05W";
    } else {
        qCritical("veltrana-sim: unknown variant %s (basic, W or WS)", qPrintable(variant));
        return 2;
    }
    bool protocolOk = false;
    state.protocol = parser.value(protocolOption).toInt(&protocolOk);
    if (!protocolOk || state.protocol < 0 || state.protocol > 2) {
        qCritical("veltrana-sim: unknown protocol %s (0, 1 or 2)", qPrintable(parser.value(protocolOption)));
        return 2;
    }
    state.impulses = 100;
    state.meterReading = 4711.252;
    state.address = 12;
    state.channel = 5;
    state.txPower = 2;
    state.gain = 0;
    if (parser.isSet(versionOption))
        state.version = parser.value(versionOption).toUtf8();

    // Whole numbers of options; -1 when not given, a message and exit code 2 when malformed.
    bool badNumber = false;
    const auto number = [&](const QCommandLineOption &option, int minimum) {
        if (!parser.isSet(option) && option.defaultValues().isEmpty())
            return -1;
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < minimum) {
            qCritical("veltrana-sim: --%s wants a whole number from %d on",
                      qPrintable(option.names().first()), minimum);
            badNumber = true;
        }
        return value;
    };
    SimDevice::Faults faults;
    faults.firstByteDelayMs = std::max(0, number(lateOption, 0));
    faults.chunkBytes = std::max(0, number(chunkOption, 1));
    faults.chunkGapMs = number(chunkGapOption, 0);
    faults.noise = unescaped(parser.value(noiseOption));
    faults.echo = parser.isSet(echoOption);
    faults.valueLineUnterminated = parser.isSet(unterminatedOption);
    faults.ackAndRefusal = parser.isSet(ackRefusalOption);
    faults.unplugAfterFrames = std::max(0, number(unplugFramesOption, 1));
    faults.repeatAfterMs = std::max(0, number(repeatOption, 1));
    const int announceEvery = number(announceOption, 0);
    const int eraseMs = number(eraseOption, 0);
    const int pageSize = number(pageOption, 1);
    const int silentLine = number(silentLineOption, 1);
    const int wrongLine = number(wrongLineOption, 1);
    const int splitLine = number(splitLineOption, 1);
    const int unplugLine = number(unplugLineOption, 1);
    if (badNumber)
        return 2;

    // The spy's log must be known to this process before the device starts reading it.
    QTemporaryDir runtime;
    if (!runtime.isValid()) {
        qCritical("veltrana-sim: cannot create a temporary folder");
        return 1;
    }
    const QString spyLog = runtime.filePath(QStringLiteral("linespy.log"));
    qputenv("VELTRANA_LINESPY_LOG", QFile::encodeName(spyLog));

    Testbed bed;
    Testbed::Adapter adapter;
    adapter.ttyName = parser.value(ttyOption);
    const int master = bed.addAdapter(adapter);
    if (master < 0) {
        qCritical("veltrana-sim: cannot create the fake adapter %s", qPrintable(adapter.ttyName));
        return 1;
    }
    char ptsName[128] = {};
    ::ptsname_r(master, ptsName, sizeof ptsName);

    const PtyEnd probe(master);
    SimDevice device(master, state);
    device.setWireTiming(parser.isSet(wireOption));
    device.setPulseSimulation(!parser.isSet(noPulsesOption));
    device.setSilent(parser.isSet(silentOption));
    device.setFaults(faults);
    device.start();
    std::unique_ptr<SimBootloader> bootloader;

    const auto makeBootloader = [&] {
        auto boot = std::make_unique<SimBootloader>(master);
        const bool announces = !parser.isSet(neverAnnounceOption);
        boot->setAnnounceWhenOpened(announces);
        boot->setAnnounceIntervalMs(announces ? announceEvery : 0);
        boot->setAnnounceSplit(parser.isSet(splitAnnounceOption));
        boot->setSendsGoAhead(!parser.isSet(noGoAheadOption));
        boot->setGoAheadDelayMs(eraseMs);
        boot->setPageSize(pageSize);
        boot->setWireTiming(parser.isSet(wireOption));
        if (silentLine > 0)
            boot->setLineFault(silentLine - 1, {});
        if (wrongLine > 0)
            boot->setLineFault(wrongLine - 1, {QByteArray(1, '\x15')});
        if (splitLine > 0)
            boot->setLineFault(splitLine - 1, {QByteArrayLiteral("WRT"), QByteArrayLiteral("_P")});
        if (unplugLine > 0)
            boot->setUnplugAtLine(unplugLine - 1);
        return boot;
    };

    // Hand the line to the bootloader while the tool's port is at 38400, and back to the firmware after. A
    // bootloader that has restarted stays out until the tool's port leaves 38400.
    bool pulled = false;
    bool restartedHere = false;
    int bootloaderSeen = 0; // watches in a row that found the port raw at 38400
    QTimer modeWatch;
    QObject::connect(&modeWatch, &QTimer::timeout, [&] {
        if (pulled)
            return;
        if (device.isUnplugged() || (bootloader && bootloader->isUnplugged())) {
            pulled = true;
            bootloader.reset();
            device.stop();
            bed.removeAdapter(adapter.ttyName);
            qInfo("veltrana-sim: cable pulled");
            return;
        }
        // A port being opened passes through raw mode at the pty's default 38400 before it gets its own
        // speed: only a setting that holds for a few watches means the firmware-update worker.
        bootloaderSeen = toolWantsBootloader(probe) ? bootloaderSeen + 1 : 0;
        const bool wanted = bootloaderSeen >= 3;
        if (!wanted)
            restartedHere = false;
        if (bootloader && bootloader->restarts() > 0) {
            const QByteArray flashed = BootImage::versionIn(bootloader->image());
            bootloader.reset();
            if (!flashed.isEmpty()) {
                SimDevice::State now = device.state();
                now.version = flashed + (now.variant == SimDevice::Variant::WS  ? "WS"
                                         : now.variant == SimDevice::Variant::W ? "W"
                                                                                : "");
                device.setState(now);
            }
            device.start();
            restartedHere = true;
            qInfo("veltrana-sim: image flashed, firmware %s active", device.state().version.constData());
        } else if (wanted && !bootloader && !restartedHere) {
            device.stop();
            bootloader = makeBootloader();
            bootloader->start();
            qInfo("veltrana-sim: bootloader active");
        } else if (!wanted && bootloader) {
            bootloader.reset();
            device.start();
            qInfo("veltrana-sim: firmware active");
        }
    });
    modeWatch.start(50);

    const char *variantName = state.variant == SimDevice::Variant::Basic ? "basic"
                              : state.variant == SimDevice::Variant::WS  ? "WS"
                                                                         : "W";
    qInfo("veltrana-sim: Veltrana %s (firmware %s, protocol %d) on /dev/%s = %s", variantName,
          state.version.constData(), state.protocol, qPrintable(adapter.ttyName), ptsName);

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGHUP, onSignal);

    if (parser.isSet(serveOption)) {
        // The pty alone on standard output, for scripts; other serial programs open it directly.
        std::printf("%s\n", ptsName);
        std::fflush(stdout);
        QTimer signalWatch;
        QObject::connect(&signalWatch, &QTimer::timeout, [&] {
            if (pendingSignal)
                app.quit();
        });
        signalWatch.start(100);
        app.exec();
        modeWatch.stop();
        bootloader.reset();
        device.stop();
        return 0;
    }

    QStringList command = parser.positionalArguments();
    if (command.isEmpty())
        command
            << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("veltrana-configtool"));
    const QString program = command.takeFirst();

    // The spy goes first: umockdev's own ioctl() would otherwise hide termios2 calls from it.
    const QString spyLibrary =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("liblinespy.so"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
    if (QFileInfo::exists(spyLibrary))
        preload = spyLibrary + (preload.isEmpty() ? QString() : QStringLiteral(":") + preload);
    else
        qWarning("veltrana-sim: %s is missing: the device judges the tool's port by its baud rate alone",
                 qPrintable(spyLibrary));
    environment.insert(QStringLiteral("LD_PRELOAD"), preload);
    environment.insert(QStringLiteral("VELTRANA_LINESPY_LOG"), spyLog);

    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.setInputChannelMode(QProcess::ForwardedInputChannel);
    int exitCode = 0;
    QObject::connect(&tool, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [&](int code, QProcess::ExitStatus status) {
                         exitCode = status == QProcess::NormalExit ? code : 1; // a crash has no exit code
                         app.quit();
                     });
    QObject::connect(&tool, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            qCritical("veltrana-sim: cannot start %s: %s", qPrintable(program),
                      qPrintable(tool.errorString()));
            exitCode = 127;
            app.quit();
        }
    });
    // Ctrl-C reaches the tool through the terminal; a termination of the launcher is passed on.
    QTimer signalWatch;
    QObject::connect(&signalWatch, &QTimer::timeout, [&] {
        const int signal = pendingSignal.exchange(0);
        if (signal && signal != SIGINT && tool.state() != QProcess::NotRunning)
            tool.terminate();
    });
    signalWatch.start(100);

    tool.start(program, command);
    app.exec();

    modeWatch.stop();
    bootloader.reset();
    device.stop();
    return exitCode;
}
