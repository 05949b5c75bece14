// The live view with a day of history, one telegram a second: redraw time of a plot 1150 px wide, the memory
// the open view costs above the tool without it, and the GUI thread's CPU while it is open and telegrams
// come. Not a test: it measures, it does not judge. Run alone (it uses ttyUSB369): scripts/bench.sh live
// [seconds]. With --screenshot <file.png> it shows three hours of made-up history with a gap instead and
// saves the window, on whatever platform QT_QPA_PLATFORM names (Xvfb at 96 or 192 dpi for the high-DPI look).
#include "applicationsetup.h"
#include "devicebench.h"
#include "liveview.h"
#include "mainwindow.h"
#include "meterplot.h"
#include "sim/simdevice.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

const char ttyName[] = "ttyUSB369";

long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// CPU seconds of the process's threads named `name` (Qt names a QThread after its class), from /proc.
double namedThreadsCpuSeconds(const QByteArray &name)
{
    double seconds = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name ||
            !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // After the command in parentheses: state is field 3, utime and stime fields 14 and 15.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            seconds +=
                (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

void runEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A day (or `hours`) of telegrams a second before now: a meter reading that rises with the flow.
void fillHistory(LiveView &view, int hours, bool withGap)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const int seconds = hours * 3600;
    double reading = 12345.0;
    for (int i = seconds; i > 0; --i) {
        const qint64 ms = now - i * 1000LL;
        if (withGap && i > seconds / 3 && i < seconds / 3 + 600) {
            if (i == seconds / 3 + 599) {
                view.readingSeries().appendGap(ms);
                view.flowSeries().appendGap(ms);
            }
            continue;
        }
        const double flow = std::max(0.0, 1.2 + std::sin(i / 900.0) + 0.3 * std::sin(i / 37.0));
        reading += flow / 3600.0;
        view.readingSeries().append(ms, reading);
        view.flowSeries().append(ms, flow);
    }
}

double medianMs(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Redraws of the plot into an image of its size, at 1150 px wide: median wall and CPU milliseconds (the CPU
// figure is what the drawing costs when the machine is busy with other work).
std::pair<double, double> redrawMs(MeterPlot &plot, int rounds)
{
    plot.resize(1150, 260);
    QImage image(plot.size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuSeconds();
        plot.render(&image);
        cpu.push_back((threadCpuSeconds() - cpuBefore) * 1000.0);
        wall.push_back(timer.nsecsElapsed() / 1e6);
    }
    return {medianMs(wall), medianMs(cpu)};
}

int screenshot(const QString &file, const QString &serial)
{
    LiveView view(QString::fromLatin1(ttyName), serial);
    fillHistory(view, 3, true);
    view.findChild<QComboBox *>(QStringLiteral("comboBoxSpan"))->setCurrentIndex(1);
    view.show();
    const int before = int(view.readingSeries().points().size());
    QElapsedTimer waited;
    waited.start();
    while (int(view.readingSeries().points().size()) < before + 2 && waited.elapsed() < 30000)
        runEvents(100);
    const QImage shot = view.grab().toImage();
    std::printf("%s: %dx%d px, device pixel ratio %.1f, screen %.0f dpi\n", qPrintable(file), shot.width(),
                shot.height(), shot.devicePixelRatio(), view.screen()->logicalDotsPerInch());
    return shot.save(file) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const bool shooting = argc > 2 && qstrcmp(argv[1], "--screenshot") == 0;
    if (!shooting)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QApplication> app = createApplication(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("veltrana.*.debug=false"));
    const int seconds = argc > 1 && !shooting ? std::max(5, atoi(argv[1])) : 30;

    SimDevice::State state;
    state.protocol = 2;
    state.meterReading = 12348.25; // where the made-up history ends
    state.flow = 1.25;
    DeviceBench bench(QString::fromLatin1(ttyName), state);
    if (!bench.isReady()) {
        std::fprintf(stderr, "no fake adapter (run with umockdev's library preloaded)\n");
        return 1;
    }
    SimDevice &device = *bench.device();
    const QString serial = DeviceBench::adapterNamed(QString::fromLatin1(ttyName)).serial;
    if (shooting) {
        const int result = screenshot(QString::fromLocal8Bit(argv[2]), serial);
        device.stop();
        return result;
    }

    MainWindow window;
    window.show();
    runEvents(1000);
    const long withoutKb = residentKb();

    long openKb = 0;
    double cpuShare = 0;
    std::pair<double, double> redraw24;
    std::pair<double, double> redraw1;
    int telegrams = 0;
    {
        LiveView view(QString::fromLatin1(ttyName),
                      DeviceBench::adapterNamed(QString::fromLatin1(ttyName)).serial);
        fillHistory(view, 24, false);
        view.resize(1200, 800);
        view.show();
        // Identified and listening: the simulator's own telegrams stop, one a second comes instead.
        runEvents(12000);
        device.setSilent(true);
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            int n = 0;
            while (sending) {
                device.sendRaw(
                    QStringLiteral("/TNV5Veltrana\r\n\r\n3.0.0(%1*m3)\r\n1.7.0(0001.500*m3/h)\r\n!\r\n")
                        .arg(12400.0 + n++ * 0.0004, 12, 'f', 4, QLatin1Char('0'))
                        .toLatin1());
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        const qint64 since = QDateTime::currentMSecsSinceEpoch();
        const double cpuBefore = threadCpuSeconds() + namedThreadsCpuSeconds("TelegramWatch");
        QElapsedTimer wall;
        wall.start();
        runEvents(seconds * 1000);
        cpuShare = (threadCpuSeconds() + namedThreadsCpuSeconds("TelegramWatch") - cpuBefore) /
                   (wall.nsecsElapsed() / 1e9) * 100.0;
        sending = false;
        sender.join();
        for (const PlotSeries::Point &point : view.readingSeries().points())
            telegrams += point.ms >= since;
        openKb = residentKb();

        auto *plot = view.findChild<MeterPlot *>(QStringLiteral("plotZaehlerstand"));
        auto *span = view.findChild<QComboBox *>(QStringLiteral("comboBoxSpan"));
        span->setCurrentIndex(4);
        redraw24 = redrawMs(*plot, 100);
        span->setCurrentIndex(0);
        redraw1 = redrawMs(*plot, 100);
    }
    device.stop();
    std::printf("live view, %d s open, %d telegrams taken (one a second expected), history 24 h at 1/s:\n",
                seconds, telegrams);
    std::printf(
        "  redraw of a plot 1150 px wide, median of 100: over 24 h %.2f ms (%.2f ms CPU), over 1 h %.2f ms "
        "(%.2f ms CPU)\n",
        redraw24.first, redraw24.second, redraw1.first, redraw1.second);
    std::printf("  memory: %ld kB without the view, %ld kB with it open: %.1f MB above\n", withoutKb, openKb,
                (openKb - withoutKb) / 1024.0);
    std::printf("  CPU of the GUI thread and the listening thread while open: %.2f %% of a core\n", cpuShare);
    return 0;
}
