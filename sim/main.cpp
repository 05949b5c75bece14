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
#include "sim/handover.h"
#include "sim/simconfig.h"
#include "sim/testbed.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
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

void configureDevice(SimDevice &device, const SimConfig &config)
{
    device.setWireTiming(config.wireTiming);
    device.setLatencyModel(config.latencyModel);
    device.setPulseSimulation(config.pulses);
    device.setSilent(config.silent);
    device.setFaults(config.faults);
}

void configureBootloader(SimBootloader &boot, const SimConfig &config)
{
    const SimConfig::Boot &b = config.boot;
    boot.setAnnounceWhenOpened(b.announces);
    boot.setAnnounceIntervalMs(b.announces ? b.announceEveryMs : 0);
    boot.setAnnounceSplit(b.splitAnnounce);
    boot.setSendsGoAhead(b.sendsGoAhead);
    boot.setGoAheadDelayMs(b.eraseMs);
    boot.setPageSize(b.pageSize);
    boot.setWireTiming(config.wireTiming);
    boot.setLatencyModel(config.latencyModel);
    if (b.silentAtLine > 0)
        boot.setLineFault(b.silentAtLine - 1, {});
    if (b.wrongAnswerAtLine > 0)
        boot.setLineFault(b.wrongAnswerAtLine - 1, {QByteArray(1, '\x15')});
    if (b.splitAnswerAtLine > 0)
        boot.setLineFault(b.splitAnswerAtLine - 1, {QByteArrayLiteral("WRT"), QByteArrayLiteral("_P")});
    if (b.unplugAtLine > 0)
        boot.setUnplugAtLine(b.unplugAtLine - 1);
}

// Reports what the hand-over did; a pulled cable also leaves udev.
void reportHandover(Handover::Event event, Handover &ends, Testbed &bed, const QString &tty)
{
    switch (event) {
    case Handover::Event::Pulled:
        bed.removeAdapter(tty);
        qInfo("veltrana-sim: cable pulled");
        break;
    case Handover::Event::Flashed:
        qInfo("veltrana-sim: image flashed, firmware %s active", ends.device()->state().version.constData());
        break;
    case Handover::Event::BootloaderActive:
        qInfo("veltrana-sim: bootloader active");
        break;
    case Handover::Event::FirmwareActive:
        qInfo("veltrana-sim: firmware active");
        break;
    case Handover::Event::None:
        break;
    }
}

// The pty alone on standard output, for scripts; other serial programs open it directly.
int serve(QCoreApplication &app, const QString &pts)
{
    std::printf("%s\n", qPrintable(pts));
    std::fflush(stdout);
    QTimer signalWatch;
    QObject::connect(&signalWatch, &QTimer::timeout, [&] {
        if (pendingSignal)
            app.quit();
    });
    signalWatch.start(100);
    app.exec();
    return 0;
}

// The spy goes first: umockdev's own ioctl() would otherwise hide the termios2 and serial-flag calls from it.
QProcessEnvironment toolEnvironment(const QString &spyLog)
{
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
    return environment;
}

// Runs the tool to its end; its exit code, 1 for a crash, 127 when it cannot start.
int runTool(QCoreApplication &app, QStringList command, const QString &spyLog)
{
    if (command.isEmpty())
        command
            << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("veltrana-configtool"));
    const QString program = command.takeFirst();
    QProcess tool;
    tool.setProcessEnvironment(toolEnvironment(spyLog));
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.setInputChannelMode(QProcess::ForwardedInputChannel);
    int exitCode = 0;
    QObject::connect(&tool, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [&](int code, QProcess::ExitStatus status) {
                         exitCode = status == QProcess::NormalExit ? code : 1;
                         app.quit();
                     });
    QObject::connect(&tool, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        qCritical("veltrana-sim: cannot start %s: %s", qPrintable(program), qPrintable(tool.errorString()));
        exitCode = 127;
        app.quit();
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
    return exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    reexecUnderUmockdev(argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("veltrana-sim"));

    QString error;
    QString help;
    bool unknownOption = false;
    const std::optional<SimConfig> config =
        SimConfig::fromArguments(QCoreApplication::arguments(), &error, &help, &unknownOption);
    if (!config && error.isEmpty()) {
        std::fputs(qPrintable(help), stdout);
        return 0;
    }
    if (!config) {
        qCritical("veltrana-sim: %s", qPrintable(error));
        return unknownOption ? 1 : 2;
    }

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
    adapter.ttyName = config->ttyName;
    const int master = bed.addAdapter(adapter);
    if (master < 0) {
        qCritical("veltrana-sim: cannot create the fake adapter %s", qPrintable(adapter.ttyName));
        return 1;
    }
    const QString pts = PtyEnd(master).slaveName();

    Handover ends(master);
    ends.setDeviceSetup([&](SimDevice &device) { configureDevice(device, *config); });
    ends.setBootloaderSetup([&](SimBootloader &boot) { configureBootloader(boot, *config); });
    ends.setResetsSettingsOnFlash(config->boot.resetsSettings);
    ends.toFirmware(config->state);
    QTimer modeWatch;
    QObject::connect(&modeWatch, &QTimer::timeout,
                     [&] { reportHandover(ends.watch(), ends, bed, adapter.ttyName); });
    modeWatch.start(50);

    qInfo("veltrana-sim: Veltrana %s (firmware %s, protocol %d) on /dev/%s = %s",
          qPrintable(SimConfig::variantName(config->state.variant)), config->state.version.constData(),
          config->state.protocol, qPrintable(adapter.ttyName), qPrintable(pts));

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGHUP, onSignal);
    const int exitCode = config->serve ? serve(app, pts) : runTool(app, config->command, spyLog);
    modeWatch.stop();
    return exitCode;
}
