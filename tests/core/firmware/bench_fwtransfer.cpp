// Transfer speed of the firmware worker against the simulated bootloader answering at once, compared with a
// minimal client (plain POSIX, no Qt) doing the same write-line / await-ack loop over the same kind of pty.
// The simulated adapter holds the bootloader's answers as an FTDI chip does (62 bytes or its latency timer:
// 16 ms, 1 ms while the tty is in low-latency mode). Both run twice: with the tty in low-latency mode (the
// tool sets it itself, the client as a careful one would) and with a driver that has no such mode (the spy
// answers ENOTTY). With --wire the bootloader takes the bytes' time on the line at 38400 8N1, and all runs
// are compared with the pure wire time of the transfer. Not a test: it measures, it does not judge. Run with
// the line-setting spy in front of umockdev's library, alone (it uses ttyUSB60):
// scripts/bench.sh firmware [--wire].

#include "devicebench.h"
#include "firmware/fwthread.h"
#include "sim/simbootloader.h"

#include "fwtestsupport.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace fwtest;

namespace {

const char ttyName[] = "ttyUSB60";
constexpr int lineCount = 4096;

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Waits for an acknowledgement (0x06 or "WRT_P") and tells whether one came in time. Like the worker it
// collects over reads: an adapter whose timer runs out in the middle of "WRT_P" hands it over in two pieces.
bool awaitAck(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string answer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd in{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&in, 1, int(left.count())) <= 0)
            return false;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        answer.append(buffer, size_t(n));
        if (answer.find('\x06') != std::string::npos || answer.find("WRT_P") != std::string::npos)
            return true;
    }
}

// The minimal client: returns the seconds for the line loop, or a negative value on failure. It asks for the
// low-latency mode as any serial program may; a driver without it just keeps its timer.
double minimalClient(const std::vector<std::string> &lines)
{
    const int fd = ::open((std::string("/dev/") + ttyName).c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios t;
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B38400);
    ::tcsetattr(fd, TCSANOW, &t);
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
    double result = -1;
    // The go-ahead is the first 0x06 after "FLASH".
    const bool goAhead = ::write(fd, "FLASH", 5) == 5 && awaitAck(fd, 20000);
    if (goAhead) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (const std::string &line : lines) {
            if (::write(fd, line.data(), line.size()) != ssize_t(line.size()) || !awaitAck(fd, 5000)) {
                ok = false;
                break;
            }
        }
        if (ok)
            result = seconds(std::chrono::steady_clock::now() - start);
    }
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags &= ~int(ASYNC_LOW_LATENCY);
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
    ::close(fd);
    return result;
}

// The driver's answer to TIOCGSERIAL/TIOCSSERIAL, as the spy plays it.
void setLowLatencySupported(bool supported)
{
    if (supported)
        ::unsetenv("VELTRANA_LINESPY_SERIAL");
    else
        ::setenv("VELTRANA_LINESPY_SERIAL", "unsupported", 1);
}

// The worker's line loop in seconds (first progress report to done), negative on failure.
double toolRun(int master, bool wire, const QString &portName, const QString &path)
{
    SimBootloader boot(master);
    boot.setAnnounceWhenOpened(true);
    boot.setGoAheadDelayMs(0);
    boot.setWireTiming(wire);
    boot.setLatencyModel(true);
    boot.start();
    ReportCollector collector;
    auto *worker = new fwthread();
    WorkerDriver driver(worker, &collector);
    emit driver.signalStartFirmwareUpdate(portName, path);
    // Sleeps between the reports (a spinning loop would take a core from the worker and the bootloader).
    QTimer tick;
    tick.start(100);
    QElapsedTimer limit;
    limit.start();
    while (!collector.finished() && limit.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    delete worker;
    const QList<Report> &reports = collector.reports;
    if (collector.finished() && reports.last().status == FWUPDATE_DONE && reports.size() > 2)
        return (reports.last().atMs - reports.at(1).atMs) / 1000.0;
    return -1;
}

double clientRun(int master, bool wire, const std::vector<std::string> &lines)
{
    SimBootloader boot(master);
    boot.setGoAheadDelayMs(0);
    boot.setWireTiming(wire);
    boot.setLatencyModel(true);
    boot.start();
    return minimalClient(lines);
}

void printRun(const char *what, double runSeconds, double clientSeconds)
{
    std::printf("%-34s %8.3f s (%5.0f lines/s)   / client with low latency: %.2f\n", what, runSeconds,
                lineCount / runSeconds, runSeconds / clientSeconds);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool wire = app.arguments().contains(QStringLiteral("--wire"));
    registerReportTypes();
    QLoggingCategory::setFilterRules(QStringLiteral("veltrana.firmware.debug=false"));

    QTemporaryDir dir;
    QByteArray content;
    std::vector<std::string> lines;
    for (int i = 0; i < lineCount; ++i) {
        const QByteArray record = hexRecord(quint16(i * 16), QByteArray(16, char(i & 0xff)));
        content += record + "\r\n";
        lines.push_back(record.toStdString());
    }
    const QString path = writeFile(dir.filePath(QStringLiteral("bench.hex")), content);

    // The bootloaders of the runs below come and go on the adapter's master: plugged with nothing on it.
    DeviceBench bench;
    const Testbed::Adapter adapter = DeviceBench::adapterNamed(QString::fromLatin1(ttyName));
    const int master = bench.plugSilent(adapter) ? bench.master() : -1;
    if (master < 0 || path.isEmpty()) {
        std::fprintf(stderr, "no testbed (run with umockdev's library preloaded: scripts/bench.sh)\n");
        return 1;
    }

    setLowLatencySupported(true);
    const double toolLow = toolRun(master, wire, adapter.ttyName, path);
    const double clientLow = clientRun(master, wire, lines);
    setLowLatencySupported(false);
    const double toolTimer = toolRun(master, wire, adapter.ttyName, path);
    const double clientTimer = clientRun(master, wire, lines);
    setLowLatencySupported(true);

    std::printf("lines: %d, adapter latency model on%s\n", lineCount,
                wire ? ", wire timing at 38400 8N1" : "");
    printRun("fwthread, low latency (1 ms):", toolLow, clientLow);
    printRun("fwthread, no low latency (16 ms):", toolTimer, clientLow);
    printRun("minimal client, low latency:", clientLow, clientLow);
    printRun("minimal client, no low latency:", clientTimer, clientLow);
    if (wire) {
        // 10 bits a character at 38400 baud. Every line goes out without its line end; the answer is one
        // byte, or "WRT_P" for the line that completes a 128-byte page (every eighth 16-byte record).
        qint64 lineChars = 0;
        for (const std::string &line : lines)
            lineChars += qint64(line.size());
        const qint64 answerChars = lineCount + 4 * (lineCount / 8);
        const double lineWire = lineChars * 10.0 / 38400.0;
        const double wireTotal = (lineChars + answerChars) * 10.0 / 38400.0;
        std::printf("wire time of the lines: %.3f s, with the answers: %.3f s\n", lineWire, wireTotal);
        std::printf("against the wire time (lines and answers):\n");
        std::printf("  fwthread, low latency:          %.3f\n", toolLow / wireTotal);
        std::printf("  fwthread, no low latency:       %.3f\n", toolTimer / wireTotal);
        std::printf("  minimal client, low latency:    %.3f\n", clientLow / wireTotal);
        std::printf("  minimal client, no low latency: %.3f\n", clientTimer / wireTotal);
    }
    return toolLow > 0 && toolTimer > 0 && clientLow > 0 && clientTimer > 0 ? 0 : 1;
}
