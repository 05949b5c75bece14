// veltrana-cli serving several devices at once against serving one, for flash (the sample image, verified
// and restored: eight) and for read (eight), with the simulator timing bytes at the line speed. Not a test:
// it measures, it does not judge. Run under umockdev-wrapper, alone (it uses ttyUSB205-212 and 220-228):
// scripts/bench.sh cli [rounds].
#include "clirig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int flashDevices = 8;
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

    // Flash with verify and restore: W devices set up on site that go into their bootloader when the flash
    // worker asks, take the bytes' wire time, lose their settings in the flash and get them back. Each run
    // gets fresh devices: one on 220, eight on 221-228.
    const auto plugFlashables = [&](int base, int count) {
        for (int i = 0; i < count; ++i) {
            SimDevice::State state;
            state.protocol = 1;
            state.meterReading = 4711.252;
            state.address = 12;
            state.channel = 5;
            SimDevice *sim = rig.plugFlashable(tty(base, i), state, true,
                                               [](SimBootloader &boot) { boot.setWireTiming(true); });
            if (!sim)
                return false;
            sim->setWireTiming(true);
        }
        return true;
    };
    if (!plugFlashables(220, 1 + flashDevices))
        return 2;
    QTemporaryDir backups;
    // The flash journal beside them, not in the user's data folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(backups.filePath(QStringLiteral("data"))));
    const QStringList flash{"flash",    "--expect-version",   "1.06",
                            "--backup", backups.path() + "/", QStringLiteral(VELTRANA_SAMPLE_HEX)};
    const double flashOne = medianSeconds(flash, 220, 1, 1, &ok);
    const double flashMany = medianSeconds(flash, 221, flashDevices, 1, &ok);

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
    std::printf(
        "flash sample image, verify and restore: 1 device %.2f s, %d devices %.2f s, ratio %.3f (target "
        "<= 1.15)\n",
        flashOne, flashDevices, flashMany, flashMany / flashOne);
    std::printf("read W device:      1 device %.2f s, %d devices %.2f s, ratio %.3f (target <= 1.1)\n",
                readOne, readDevices, readMany, readMany / readOne);
    return ok ? 0 : 1;
}
