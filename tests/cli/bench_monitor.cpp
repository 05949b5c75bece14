// CPU time and memory of veltrana-cli monitor, one process per simulated device on protocol 2, each with a
// CSV log (--daily, --follow) and MQTT to a mosquitto broker of its own. Not a test: it measures, it does not
// judge. Run under umockdev-wrapper: scripts/bench.sh monitor [devices] [seconds] [first tty number].
#include "clirig.h"
#include "mqttbroker.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// utime + stime of a process in seconds, from /proc/<pid>/stat.
double cpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long statusKb(qint64 pid, const QByteArray &key)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int devices = argc > 1 ? std::max(1, atoi(argv[1])) : 8;
    const int seconds = argc > 2 ? std::max(10, atoi(argv[2])) : 600;
    const int base = argc > 3 ? atoi(argv[3]) : 280;
    QTemporaryDir dir;
    MqttBroker broker(dir.path());
    if (!broker.start()) {
        std::fprintf(stderr, "broker did not start\n");
        return 2;
    }
    DeviceBench bench;
    std::vector<std::unique_ptr<QProcess>> monitors;
    for (int i = 0; i < devices; ++i) {
        const QString tty = QStringLiteral("ttyUSB%1").arg(base + i);
        SimDevice::State state;
        state.protocol = 2;
        if (!bench.plug(tty, state)) {
            std::fprintf(stderr, "%s not plugged\n", qPrintable(tty));
            return 2;
        }
        bench.device(tty)->setPulseSimulation(true);
        auto monitor = std::make_unique<QProcess>();
        monitor->setStandardOutputFile(QProcess::nullDevice());
        monitor->setStandardErrorFile(dir.filePath(tty + QStringLiteral(".err")));
        monitor->start(CliRig::tool(), {"monitor", "--port", tty, "--follow", "--daily", "--output",
                                        dir.filePath(tty + QStringLiteral(".csv")), "--mqtt",
                                        QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port())});
        if (!monitor->waitForStarted())
            return 2;
        monitors.push_back(std::move(monitor));
    }
    QThread::sleep(unsigned(seconds));
    double cpuTotal = 0;
    long rssTotal = 0;
    std::printf("monitor: %d device(s), %d s, one process each\n", devices, seconds);
    std::printf("%-10s %10s %8s %10s %10s %8s\n", "port", "cpu s", "cpu %", "rss kB", "peak kB", "records");
    for (int i = 0; i < devices; ++i) {
        const qint64 pid = monitors[size_t(i)]->processId();
        const double cpu = cpuSeconds(pid);
        const long rss = statusKb(pid, "VmRSS");
        const long peak = statusKb(pid, "VmHWM");
        QFile log(dir.filePath(
            QStringLiteral("ttyUSB%1-%2.csv").arg(base + i).arg(QDate::currentDate().toString(Qt::ISODate))));
        const int records = log.open(QIODevice::ReadOnly) ? log.readAll().count('\n') - 1 : -1;
        std::printf("ttyUSB%-4d %10.2f %8.3f %10ld %10ld %8d\n", base + i, cpu, 100.0 * cpu / seconds, rss,
                    peak, records);
        cpuTotal += cpu;
        rssTotal += rss;
    }
    std::printf("%-10s %10.2f %8.3f %10ld\n", "all", cpuTotal, 100.0 * cpuTotal / seconds, rssTotal);
    for (auto &monitor : monitors) {
        ::kill(pid_t(monitor->processId()), SIGINT);
        monitor->waitForFinished(10000);
    }
    return 0;
}
