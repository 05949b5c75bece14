// Transfer speed of the firmware worker against the simulated bootloader answering at once, compared with a
// minimal client (plain POSIX, no Qt) doing the same write-line / await-ack loop over the same kind of pty.
// Not a test: it measures, it does not judge. Run under umockdev-wrapper, alone (it uses ttyUSB60).

#include "firmware/fwthread.h"
#include "sim/simbootloader.h"
#include "sim/testbed.h"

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

// Waits for one chunk from the port and tells whether it holds the acknowledgement.
bool awaitAck(int fd, int timeoutMs)
{
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, timeoutMs) <= 0)
        return false;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\x06')
            return true;
    }
    return false;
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
    if (::write(fd, "FLASH", 5) == 5 && awaitAck(fd, 2000)) {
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

    Testbed bed;
    Testbed::Adapter adapter;
    adapter.ttyName = QString::fromLatin1(ttyName);
    const int master = bed.addAdapter(adapter);
    if (master < 0 || path.isEmpty()) {
        std::fprintf(stderr, "no testbed (run under umockdev-wrapper)\n");
        return 1;
    }

    double toolSeconds = -1;
    {
        SimBootloader boot(master);
        boot.setAnnounceWhenOpened(true);
        boot.setGoAheadDelayMs(0);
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
        boot.start();
        clientSeconds = minimalClient(lines);
    }

    std::printf("lines: %d\n", lineCount);
    std::printf("fwthread:       %.3f s (%.0f lines/s)\n", toolSeconds, lineCount / toolSeconds);
    std::printf("minimal client: %.3f s (%.0f lines/s)\n", clientSeconds, lineCount / clientSeconds);
    std::printf("ratio: %.2f\n", toolSeconds / clientSeconds);
    return toolSeconds > 0 && clientSeconds > 0 ? 0 : 1;
}
