#include "flashcommand.h"

#include "clioutput.h"
#include "firmware/fwreporttext.h"
#include "firmware/fwthread.h"
#include "firmware/hexfilecheck.h"
#include "interrupt.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

const QString keysHint = QStringLiteral(
    "Halten Sie beide Tasten gedrückt für ca. 5-10 Sekunden. Sobald im Display \"Restart\" erscheint, "
    "lassen Sie die Tasten los. Das Firmware Update beginnt danach.");

constexpr int barWidth = 20;
constexpr int plainStep = 10; // without a terminal: a line every this many percent

void say(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// One device's transfer.
struct Transfer
{
    std::unique_ptr<fwthread> worker;
    int percent = 0;
    int lastPrinted = -1;
    bool finished = false;
    DeviceResult result;
};

// A worker's destructor clears its run flag, sits out half a second and waits for its thread: then its port
// is released. All at once, so that many devices do not add up those half seconds.
void releaseWorkers(std::vector<std::unique_ptr<Transfer>> &transfers)
{
    std::vector<std::thread> releases;
    for (auto &transfer : transfers)
        releases.emplace_back([worker = std::move(transfer->worker)]() mutable { worker.reset(); });
    for (std::thread &release : releases)
        release.join();
}

} // namespace

namespace flashcommand {

QString progressBar(const QStringList &ports, const QList<int> &percents)
{
    QStringList parts;
    for (int i = 0; i < ports.size(); ++i) {
        const int percent = qBound(0, percents.value(i), 100);
        const int filled = percent * barWidth / 100;
        parts << QStringLiteral("%1 [%2%3] %4 %")
                     .arg(ports.at(i), QString(filled, QLatin1Char('#')),
                          QString(barWidth - filled, QLatin1Char(' ')))
                     .arg(percent, 3);
    }
    return parts.join(QStringLiteral("  "));
}

int run(const CliOptions &options, const QStringList &ports)
{
    // The dialog's checks, before any port is touched.
    const HexCheckResult check = checkHexFile(options.file);
    if (!check.ok) {
        std::fprintf(stderr, "%s\n", clioutput::errorLine(options.file, check.message).toUtf8().constData());
        return clioutput::UsageError;
    }

    interrupt::install();
    qRegisterMetaType<enum_fwupdate_t>("enum_fwupdate_t");
    qRegisterMetaType<uint8_t>("uint8_t");
    const bool terminal = clioutput::stdoutIsTerminal();
    std::vector<std::unique_ptr<Transfer>> transfers;
    QEventLoop loop;
    int open = ports.size();
    bool barShown = false;
    const auto redrawBar = [&] {
        QList<int> percents;
        for (const auto &transfer : transfers)
            percents << transfer->percent;
        std::fprintf(stdout, "\r%s", progressBar(ports, percents).toUtf8().constData());
        std::fflush(stdout);
        barShown = true;
    };
    const auto sayAboveBar = [&](const QString &line) {
        if (barShown)
            std::fputs("\n", stdout);
        barShown = false;
        say(line);
    };

    for (const QString &port : ports) {
        auto transfer = std::make_unique<Transfer>();
        transfer->result.port = port;
        transfer->worker = std::make_unique<fwthread>();
        Transfer *t = transfer.get();
        // Reports come from the worker's thread, queued to this one.
        QObject::connect(
            t->worker.get(), &fwthread::signalReportResult, &loop,
            [&, t](enum_fwupdate_t status, uint8_t percent) {
                if (t->finished)
                    return;
                if (status == FWUPDATE_WAITING) {
                    sayAboveBar(QStringLiteral("%1: %2").arg(t->result.port, keysHint));
                } else if (status == FWUPDATE_PROGRESS) {
                    t->percent = percent;
                    if (terminal) {
                        redrawBar();
                    } else if (percent / plainStep != t->lastPrinted / plainStep || t->lastPrinted < 0) {
                        t->lastPrinted = percent;
                        say(QStringLiteral("%1: %2 %").arg(t->result.port).arg(percent));
                    }
                } else {
                    t->finished = true;
                    t->result.ok = status == FWUPDATE_DONE;
                    if (t->result.ok) {
                        t->percent = 100;
                        sayAboveBar(QStringLiteral("%1: %2").arg(t->result.port, reportText(status)));
                    } else {
                        t->result.error = reportText(status);
                    }
                    if (--open == 0)
                        loop.quit();
                }
            });
        transfers.push_back(std::move(transfer));
    }
    // The start goes to the worker's thread as a queued call, as the dialog starts it.
    for (const auto &transfer : transfers)
        QMetaObject::invokeMethod(transfer->worker.get(), "slotStartFirmwareUpdate", Qt::QueuedConnection,
                                  Q_ARG(QString, transfer->result.port), Q_ARG(QString, options.file));

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (interrupt::requested())
            loop.quit();
    });
    watch.start(100);
    loop.exec();
    watch.stop();
    if (barShown)
        std::fputs("\n", stdout);

    releaseWorkers(transfers);
    QList<DeviceResult> results;
    for (auto &transfer : transfers) {
        // The loop ends when all have finished or the user stopped it.
        if (!transfer->finished)
            transfer->result.error = QStringLiteral("abgebrochen, der Port ist freigegeben");
        results.append(transfer->result);
    }
    return clioutput::print(results, false, options.manyDevices());
}

} // namespace flashcommand
