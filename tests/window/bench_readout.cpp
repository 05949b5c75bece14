// The main window's readout of a W device (eight read commands, each followed by the designed 1000 ms pause)
// on a simulated adapter that holds the device's replies as an FTDI chip does (62 bytes or its latency timer:
// 16 ms, 1 ms while the tty is in low-latency mode), with wire timing at the device's 9600 baud. Measured
// with the tool's port in low-latency mode and with a driver that has no such mode (the spy answers ENOTTY).
// Not a test: it measures, it does not judge. Run with the line-setting spy in front of umockdev's library,
// alone (it uses ttyUSB80): scripts/bench.sh readout [readouts].
#include "devicebench.h"
#include "mainwindow.h"
#include "sim/simdevice.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <stdlib.h>
#include <vector>

namespace {

const char ttyName[] = "ttyUSB80";
constexpr int rows = 8;
constexpr double designedPausesS = rows * 1.0;

// The driver's answer to TIOCGSERIAL/TIOCSSERIAL, as the spy plays it.
void setLowLatencySupported(bool supported)
{
    if (supported)
        ::unsetenv("VELTRANA_LINESPY_SERIAL");
    else
        ::setenv("VELTRANA_LINESPY_SERIAL", "unsupported", 1);
}

// Connects, times `readouts` clicks on the read button, disconnects. Seconds per readout; empty on failure.
std::vector<double> timeReadouts(MainWindow &window, int readouts)
{
    auto *connect = window.findChild<QPushButton *>(QStringLiteral("C_Verbinden"));
    auto *port = window.findChild<QComboBox *>(QStringLiteral("C_Port"));
    if (!connect || !port)
        return {};
    const int index = port->findText(QLatin1String(ttyName), Qt::MatchContains);
    if (index < 0)
        return {};
    port->setCurrentIndex(index);
    QMetaObject::invokeMethod(&window, "on_C_Verbinden_clicked");
    if (connect->text() != QStringLiteral("Verbindung trennen"))
        return {};
    std::vector<double> seconds;
    for (int i = 0; i < readouts; ++i) {
        QElapsedTimer timer;
        timer.start();
        QMetaObject::invokeMethod(&window, "on_pushButtonReadSettings_clicked");
        seconds.push_back(timer.nsecsElapsed() / 1e9);
    }
    QMetaObject::invokeMethod(&window, "on_C_Verbinden_clicked");
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void report(const char *what, const std::vector<double> &seconds)
{
    const double m = median(seconds);
    std::printf("%-30s median %.3f s, of it reading (without the %d s of pauses) %.3f s = %.1f ms a row\n",
                what, m, rows, m - designedPausesS, (m - designedPausesS) * 1000.0 / rows);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int readouts = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QLoggingCategory::setFilterRules(QStringLiteral("veltrana.*.debug=false"));

    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 2; // 9600 8N1: found on the third probe, read at the device's own speed
    DeviceBench bench(QString::fromLatin1(ttyName), state);
    if (!bench.isReady()) {
        std::fprintf(stderr, "no fake adapter (run with umockdev's library preloaded)\n");
        return 1;
    }
    SimDevice &device = *bench.device();
    device.setWireTiming(true);
    device.setLatencyModel(true);

    MainWindow window;
    setLowLatencySupported(true);
    const std::vector<double> low = timeReadouts(window, readouts);
    setLowLatencySupported(false);
    const std::vector<double> timer = timeReadouts(window, readouts);
    setLowLatencySupported(true);
    device.stop();
    if (low.size() != size_t(readouts) || timer.size() != size_t(readouts)) {
        std::fprintf(stderr, "a readout did not run (port not listed or no connection)\n");
        return 2;
    }
    std::printf("readouts of a W device at 9600 8N1, adapter latency model on, %d each:\n", readouts);
    report("low latency (1 ms):", low);
    report("no low latency (16 ms):", timer);
    return 0;
}
