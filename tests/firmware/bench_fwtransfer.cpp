// Transfer speed of the firmware worker against the simulated bootloader answering at once, compared with a
// minimal client (plain POSIX, no Qt) doing the same write-line / await-ack loop over the same kind of pty.
// With --wire the bootloader takes the bytes' time on the line at 38400 8N1, and both are compared with the
// pure wire time of the transfer. Not a test: it measures, it does not judge. Run under umockdev-wrapper,
// alone (it uses ttyUSB60): scripts/bench.sh firmware [--wire].

#include "firmware/fwthread.h"
#include "sim/simbootloader.h"
#include "devicebench.h"

#include "fwtestsupport.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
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

// Waits for one chunk from the port and tells whether it holds an acknowledgement (0x06 or "WRT_P"), as the
// worker judges it.
bool awaitAck(int fd, int timeoutMs)
{
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, timeoutMs) <= 0)
        return false;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    const std::string chunk(buffer, size_t(n));
    return chunk.find('\x06') != std::string::npos || chunk.find("WRT_P") != std::string::npos;
}

// The minimal client: returns the seconds for the line loop, or a negative value on failure.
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
    double result = -1;
    // The announcement comes first; the go-ahead is the first chunk with 0x06 after "FLASH".
    bool goAhead = false;
    if (::write(fd, "FLASH", 5) == 5) {
        for (int chunk = 0; chunk < 20 && !goAhead; ++chunk)
            goAhead = awaitAck(fd, 2000);
    }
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
    ::close(fd);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool wire = app.arguments().contains(QStringLiteral("--wire"));
    registerReportTypes();
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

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
        std::fprintf(stderr, "no testbed (run under umockdev-wrapper)\n");
        return 1;
    }

    double toolSeconds = -1;
    {
        SimBootloader boot(master);
        boot.setAnnounceWhenOpened(true);
        boot.setGoAheadDelayMs(0);
        boot.setWireTiming(wire);
        boot.start();
        ReportCollector collector;
        auto *worker = new fwthread();
        WorkerDriver driver(worker, &collector);
        emit driver.signalStartFirmwareUpdate(adapter.ttyName, path);
        QElapsedTimer limit;
        limit.start();
        while (!collector.finished() && limit.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        delete worker;
        const QList<Report> &reports = collector.reports;
        if (collector.finished() && reports.last().status == FWUPDATE_DONE && reports.size() > 2)
            toolSeconds = (reports.last().atMs - reports.at(1).atMs) / 1000.0;
    }

    double clientSeconds = -1;
    {
        SimBootloader boot(master);
        boot.setGoAheadDelayMs(0);
        boot.setWireTiming(wire);
        boot.start();
        clientSeconds = minimalClient(lines);
    }

    std::printf("lines: %d\n", lineCount);
    std::printf("fwthread:       %.3f s (%.0f lines/s)\n", toolSeconds, lineCount / toolSeconds);
    std::printf("minimal client: %.3f s (%.0f lines/s)\n", clientSeconds, lineCount / clientSeconds);
    std::printf("ratio: %.2f\n", toolSeconds / clientSeconds);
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
        std::printf("fwthread / wire time (lines and answers): %.3f   (lines only: %.3f)\n",
                    toolSeconds / wireTotal, toolSeconds / lineWire);
        std::printf("minimal client / wire time (lines and answers): %.3f\n", clientSeconds / wireTotal);
    }
    return toolSeconds > 0 && clientSeconds > 0 ? 0 : 1;
}
