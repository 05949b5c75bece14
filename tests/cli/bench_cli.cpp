// veltrana-cli serving several devices at once against serving one: four for flash (the sample image), eight
// for read,
// with the simulator timing bytes at the line speed. Not a test: it measures, it does not judge. Run under
// umockdev-wrapper, alone (it uses ttyUSB200-212): scripts/bench.sh cli [rounds].
#include "clirig.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int devices = 4;
constexpr int readDevices = 8;

QString tty(int base, int i)
{
    return QStringLiteral("ttyUSB%1").arg(base + i);
}

// Median wall time of `rounds` runs of the tool with `args` and --port for the first `count` ttys.
double medianSeconds(const QStringList &args, int base, int count, int rounds, bool *ok)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        QStringList call = args;
        for (int i = 0; i < count; ++i)
            call << QStringLiteral("--port") << tty(base, i);
        QElapsedTimer clock;
        clock.start();
        const CliRig::Run run = CliRig::run(call, 600000);
        times.push_back(clock.nsecsElapsed() / 1e9);
        if (run.exitCode != 0) {
            std::fprintf(stderr, "%s failed (%d): %s\n", qPrintable(call.join(' ')), run.exitCode,
                         run.err.constData());
            *ok = false;
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    CliRig rig;
    bool ok = true;

    // Flash: bootloaders that announce themselves when the port opens and take the bytes' wire time. A
    // flashed bootloader restarts into normal mode, so every flash run gets fresh ones: one on 200, four on
    // 201-204.
    for (int i = 0; i <= devices; ++i) {
        SimBootloader *boot = rig.plugBootloader(tty(200, i));
        if (!boot)
            return 2;
        boot->setAnnounceWhenOpened(true);
        boot->setWireTiming(true);
        boot->start();
    }
    const QStringList flash{"flash", QStringLiteral(VELTRANA_SAMPLE_HEX)};
    const double flashOne = medianSeconds(flash, 200, 1, 1, &ok);
    const double flashFour = medianSeconds(flash, 201, devices, 1, &ok);

    // Read: W devices on protocol 1 (9600 7E1), replies at the line speed.
    const int readBase = 205;
    for (int i = 0; i < readDevices; ++i) {
        SimDevice::State state;
        state.protocol = 1;
        SimDevice *sim = rig.plugDevice(tty(readBase, i), state);
        if (!sim)
            return 2;
        sim->setWireTiming(true);
    }
    const QStringList read{"read", "--json"};
    const double readOne = medianSeconds(read, readBase, 1, rounds, &ok);
    const double readMany = medianSeconds(read, readBase, readDevices, rounds, &ok);

    std::printf("wall time of the whole veltrana-cli call; flash once, read the median of %d rounds\n",
                rounds);
    std::printf("flash sample image: 1 device %.2f s, %d devices %.2f s, ratio %.3f (target <= 1.15)\n",
                flashOne, devices, flashFour, flashFour / flashOne);
    std::printf("read W device:      1 device %.2f s, %d devices %.2f s, ratio %.3f (target <= 1.1)\n",
                readOne, readDevices, readMany, readMany / readOne);
    return ok ? 0 : 1;
}
