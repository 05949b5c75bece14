// veltrana-sim: a simulated Veltrana on a fake FTDI adapter, for trying the tool without hardware.
//
//   veltrana-sim [--variant basic|W|WS] [--protocol 0|1|2] [--wire-timing] [--no-pulses] [--tty NAME]
//                [--serve | -- <tool> [args...]]
//
// Builds a umockdev testbed with one "TALVENOR_GAS" adapter, runs the device on the pty behind it and starts
// the tool (default: veltrana-configtool beside this executable) as a child with the line-setting spy
// preloaded; exits with the tool's exit code. While the tool's port runs raw at 38400 baud the bootloader
// answers instead of the firmware, as if both keys had been held. --serve starts no tool and prints the pty,
// for other serial programs.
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
#include <memory>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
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

// The tool's port is open, raw and at 38400 baud: the firmware-update worker wants the bootloader.
bool toolWantsBootloader(int master)
{
    pollfd p{master, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return false;
    termios tio;
    if (::tcgetattr(master, &tio) != 0)
        return false;
    return !(tio.c_lflag & (ICANON | ECHO)) && cfgetospeed(&tio) == B38400;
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

    SimDevice device(master, state);
    device.setWireTiming(parser.isSet(wireOption));
    device.setPulseSimulation(!parser.isSet(noPulsesOption));
    device.start();
    std::unique_ptr<SimBootloader> bootloader;

    // Hand the line to the bootloader while the tool's port is at 38400, and back to the firmware after.
    QTimer modeWatch;
    QObject::connect(&modeWatch, &QTimer::timeout, [&] {
        const bool wanted = toolWantsBootloader(master);
        if (wanted && !bootloader) {
            device.stop();
            bootloader = std::make_unique<SimBootloader>(master);
            bootloader->setAnnounceWhenOpened(true);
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
        QTimer signalWatch;
        QObject::connect(&signalWatch, &QTimer::timeout, [&] {
            if (pendingSignal)
                app.quit();
        });
        signalWatch.start(100);
        app.exec();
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
