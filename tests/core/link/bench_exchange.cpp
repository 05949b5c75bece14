// Exchange latency: from the simulated device writing the last byte of its reply to sendCommand returning
// complete. Run under umockdev-wrapper with the line-setting spy (scripts/bench.sh does).

#include "devicebench.h"
#include "link/commandlink.h"

#include <QCoreApplication>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Steady time never jumps with wall-clock changes. main subtracts the device's reply stamps from
// these values, so both must count from the same clock.
qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nearest-rank pick without interpolation; the input must already be sorted ascending. With 500
// values, p = 0.95 gives 0.95 * 499 + 0.5 = 474.55, so index 474.
double percentile(const std::vector<double> &sorted, double p)
{
    // Must come first: on an empty vector size() - 1 would wrap around to a huge index.
    if (sorted.empty())
        return 0.0;
    const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[index];
}

// Takes its own copy, so sorting leaves the caller's samples in measuring order.
void report(const char *what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%-34s median %8.3f ms   p95 %8.3f ms   max %8.3f ms\n", what, percentile(values, 0.5),
                percentile(values, 0.95), values.empty() ? 0.0 : values.back());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number gives 0 from atoi and is raised to one exchange.
    const int exchanges = argc > 1 ? std::max(1, atoi(argv[1])) : 500;

    SimDevice::State state;
    state.protocol = 2;
    DeviceBench bench(QStringLiteral("ttyLNKBENCH0"), state);
    if (!bench.isReady()) {
        std::fprintf(stderr, "no fake adapter (run under umockdev-wrapper)\n");
        return 1;
    }
    SimDevice &device = *bench.device();
    device.setWireTiming(false);

    QSerialPort port(bench.tty());
    // Setting 2 matches the protocol given to the simulated device above.
    commandlink::applyLineSetting(port, 2);
    port.setFlowControl(QSerialPort::NoFlowControl);
    if (!port.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(bench.tty()), qPrintable(port.errorString()));
        return 1;
    }

    std::vector<double> latencyMs;
    std::vector<double> roundTripMs;
    int failed = 0;
    int unstamped = 0;
    // Baseline for the first exchange: a stamp counts as new only when it differs from the
    // previous one.
    qint64 previousStamp = device.lastReplyEndNs();
    for (int i = 0; i < exchanges; ++i) {
        const qint64 startNs = nowNs();
        const ExchangeResult result =
            commandlink::sendCommand(port, "/?!300IMP!", 2000, 3000, CompletionTest::Value);
        const qint64 doneNs = nowNs();
        if (!result.complete) {
            ++failed;
            continue;
        }
        roundTripMs.push_back(double(doneNs - startNs) / 1e6);

        // The device stamps its reply right after writing it; the tool may be a hair faster than the stamp.
        qint64 stamp = device.lastReplyEndNs();
        // Gives the stamp at least 100 ms (1000 sleeps of 100 us) to appear. doneNs is already
        // taken, so this wait does not enter either figure.
        for (int spin = 0; stamp == previousStamp && spin < 1000; ++spin) {
            QThread::usleep(100);
            stamp = device.lastReplyEndNs();
        }
        if (stamp == previousStamp) {
            // The exchange still counts as complete and keeps its round trip; only its latency
            // sample is dropped.
            ++unstamped;
            continue;
        }
        previousStamp = stamp;
        // A stamp set after sendCommand returned would give a negative latency, so it counts as 0.
        latencyMs.push_back(double(std::max<qint64>(0, doneNs - stamp)) / 1e6);
    }

    std::printf("exchanges %d at 9600 8N1 without wire timing: %d complete, %d failed, %d without stamp\n",
                exchanges, int(roundTripMs.size()), failed, unstamped);
    report("reply end -> sendCommand complete:", latencyMs);
    report("whole exchange (write to complete):", roundTripMs);
    // Missing stamps do not affect the exit code; 1 is used for setup failures.
    return failed == 0 ? 0 : 2;
}
