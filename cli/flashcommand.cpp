/*
 * Flashes firmware onto devices and turns what happens into progress lines and results. run()
 * takes the lock on a backup file, has checkBeforeFlash() pass the image and the backup place,
 * then lets devicerunner::runAll call flashDevice() for the ports in parallel. flashDevice()
 * leaves the work to a FlashJob: PrintedEvents turns its events into Progress calls, resultOf()
 * and fillJson() turn its FlashResult into a DeviceResult. In a run the threads share one
 * ProgressPrinter and its mutex; a call without a Progress prints through stationProgress().
 */
#include "flashcommand.h"

#include "clioutput.h"
#include "devicerunner.h"
#include "firmware/fwreporttext.h"
#include "firmware/fwthread.h"
#include "firmware/hexfilecheck.h"
#include "flashjob/backuplock.h"
#include "flashjob/flashjob.h"
#include "flashjob/settingsbackup.h"
#include "interrupt.h"

#include <QFileInfo>
#include <QJsonArray>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

const QString keysHint = QStringLiteral(
    "Halten Sie beide Tasten gedrückt für ca. 5-10 Sekunden. Sobald im Display \"Restart\" erscheint, "
    "lassen Sie die Tasten los. Das Firmware Update beginnt danach.");

// Marks in a full bar, so one mark stands for 5 percent.
constexpr int barWidth = 20;
constexpr int plainStep = 10; // without a terminal: a line every this many percent

// The flash job's events as the tool's progress lines.
class PrintedEvents : public FlashJobEvents
{
public:
    // The progress function is copied, so the caller's own may go away before the events do.
    PrintedEvents(const flashcommand::Progress &progress, bool allowNoBackup)
        : m_progress(progress), m_allowNoBackup(allowNoBackup)
    {
    }

    // Prints nothing when there is neither an open backup nor leave to flash without one.
    void silentBeforeFlash(bool pendingBackup) override
    {
        if (pendingBackup)
            m_progress(-1, QStringLiteral("keine Antwort vor dem Update: das Gerät wartet im Bootloader; die "
                                          "Einstellungen kommen aus der offenen Sicherung."));
        else if (m_allowNoBackup)
            m_progress(-1,
                       QStringLiteral("keine Antwort vor dem Update: das Gerät wartet im Bootloader, ohne "
                                      "Sicherung und ohne Wiederherstellung der Einstellungen."));
    }
    // The job asks here instead of reading a setting: the option reaches it only through this
    // object.
    bool flashWithoutBackup() override { return m_allowNoBackup; }
    void backupWritten(const QString &path) override
    {
        m_progress(-1, QStringLiteral("Einstellungen gesichert: %1").arg(path));
    }
    void pendingBackupUsed(const QString &path) override
    {
        m_progress(-1, QStringLiteral("offene Sicherung eines früheren Updates verwendet: %1").arg(path));
    }
    void keysNeeded(int) override { m_progress(-1, keysHint); }
    // The one event that reports a percentage; the others pass -1 and a line, which is how a
    // Progress tells the two apart.
    void transferProgress(quint64 linesSent, quint64 lineCount) override
    {
        m_progress(fwthread::percentOf(linesSent, lineCount), QString());
    }
    void transferDone() override { m_progress(-1, reportText(FWUPDATE_DONE)); }

private:
    flashcommand::Progress m_progress;
    bool m_allowNoBackup;
};

// One line per difference, each ended by a newline; an empty list gives an empty string, so
// callers test the list before they add a heading.
QString lines(const QList<restoreplan::Difference> &differences)
{
    QString text;
    for (const restoreplan::Difference &difference : differences)
        text += restoreplan::line(difference) + QLatin1Char('\n');
    return text;
}

// The job's result as the tool prints and records it.
DeviceResult resultOf(const FlashResult &flash)
{
    DeviceResult result;
    result.port = flash.port;
    result.serial = flash.serial;
    result.ok = flash.ok;
    result.error = flash.error;
    // The hints name the option that gets past this failure; they are added to the job's reason,
    // so the error stays one line.
    if (flash.failure == FlashFailure::NoBackupPossible)
        result.error += QStringLiteral(" (--allow-no-backup flasht ohne Sicherung)");
    if (flash.failure == FlashFailure::PendingUnreadable || flash.failure == FlashFailure::OtherDevice)
        result.error += clioutput::discardHint();
    if (flash.pendingDiscarded)
        result.text += clioutput::pendingDiscardedLine();
    if (flash.backupInFuture)
        result.text += clioutput::backupInFutureLine(flash.backup);
    result.variant = flash.variant;
    result.firmwareBefore = flash.firmwareBefore;
    result.firmwareAfter = flash.firmwareAfter;
    result.backup = flash.backup;
    // Depends on the version, not on ok: a job that failed after the device restarted still
    // reports both versions and its backup.
    if (!flash.firmwareAfter.isEmpty()) {
        result.text +=
            QStringLiteral("Firmware: %1 -> %2\n")
                .arg(flash.firmwareBefore.isEmpty() ? QStringLiteral("(unbekannt)") : flash.firmwareBefore,
                     flash.firmwareAfter);
        if (!flash.backup.isEmpty())
            result.text += QStringLiteral("Sicherung: %1\n").arg(flash.backup);
    }
    if (flash.ok && flash.backup.isEmpty())
        result.text += QStringLiteral("Ohne Sicherung: das Gerät wartete schon im Bootloader.\n");
    for (const restoreplan::Difference &grown : flash.kept)
        result.text +=
            QStringLiteral("Zählerstand weitergezählt, bleibt: %1\n").arg(restoreplan::line(grown));
    if (!flash.notWritten.isEmpty())
        result.text += QStringLiteral("Abweichungen (--no-restore, nicht zurückgeschrieben):\n") +
                       lines(flash.notWritten);
    // "Nothing written back" needs all three conditions: without a backup there was nothing to
    // compare, and with entries in notWritten the line would contradict the list printed above it.
    if (!flash.written.isEmpty())
        result.text += QStringLiteral("Einstellungen zurückgeschrieben:\n") + lines(flash.written);
    else if (flash.ok && !flash.backup.isEmpty() && flash.notWritten.isEmpty())
        result.text += QStringLiteral("Einstellungen erhalten, nichts zurückgeschrieben.\n");
    // Only values really written count as changes; kept counters and differences left alone appear
    // in the text only.
    for (const restoreplan::Difference &difference : flash.written)
        result.changes << restoreplan::line(difference);
    return result;
}

// Copies fields of the result into its JSON object, so it has to run after resultOf() has filled
// them.
void fillJson(DeviceResult *result)
{
    QJsonObject &json = result->json;
    json.insert(QStringLiteral("firmware_before"), result->firmwareBefore);
    json.insert(QStringLiteral("firmware_after"), result->firmwareAfter);
    json.insert(QStringLiteral("variant"), result->variant);
    json.insert(QStringLiteral("backup"), result->backup);
    json.insert(QStringLiteral("changes"), QJsonArray::fromStringList(result->changes));
}

void say(const QString &line)
{
    // Text and newline go out in one call, so lines of several threads do not mix; the flush
    // brings each line to a pipe or log at once.
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// A station's device: its lines under its name, a line every ten percent.
flashcommand::Progress stationProgress(const QString &name)
{
    // Shared, because copies of a std::function copy what it captured: all copies must see the
    // same last printed percentage. -1 means none printed yet.
    auto printed = std::make_shared<int>(-1);
    return [name, printed](int percent, const QString &line) {
        if (percent < 0) {
            // Compares whole steps: after 9, a 10 is printed (0 against 1), then 11 to 19 are not.
            // The first percentage is printed whatever it is.
            say(QStringLiteral("%1: %2").arg(name, line));
        } else if (*printed < 0 || percent / plainStep != *printed / plainStep) {
            *printed = percent;
            say(QStringLiteral("%1: %2 %").arg(name).arg(percent));
        }
    };
}

// Progress lines of all devices on one terminal or log, from their threads.
class ProgressPrinter
{
public:
    explicit ProgressPrinter(const QStringList &ports)
        : m_ports(ports), m_terminal(clioutput::stdoutIsTerminal())
    {
        // Percentages start at 0 so that the first bar can show every device; -1 in m_printed lets
        // a device's first percentage through, even a 0.
        for (int i = 0; i < ports.size(); ++i) {
            m_percents << 0;
            m_printed << -1;
        }
    }

    // The port must be one of the constructor's, as report() uses the index unchecked. The
    // function returned points to this printer, which has to outlive the threads calling it.
    flashcommand::Progress forPort(const QString &port)
    {
        const int index = m_ports.indexOf(port);
        return [this, index](int percent, const QString &line) { report(index, percent, line); };
    }

    // Call it after the last report: it closes a bar still open, so that what is printed next
    // starts on a line of its own.
    void end()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_barShown)
            std::fputs("\n", stdout);
        m_barShown = false;
        std::fflush(stdout);
    }

private:
    void report(int index, int percent, const QString &line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const QString &port = m_ports.at(index);
        if (percent < 0) {
            // A bar leaves the cursor on its line; without this newline the text would be appended
            // to it.
            if (m_barShown)
                std::fputs("\n", stdout);
            m_barShown = false;
            say(QStringLiteral("%1: %2").arg(port, line));
            return;
        }
        m_percents[index] = percent;
        if (m_terminal) {
            // The carriage return redraws the line in place. One device's report redraws the bars
            // of all, hence the stored percentages.
            std::fprintf(stdout, "\r%s", flashcommand::progressBar(m_ports, m_percents).toUtf8().constData());
            std::fflush(stdout);
            m_barShown = true;
        } else if (m_printed.at(index) < 0 || percent / plainStep != m_printed.at(index) / plainStep) {
            m_printed[index] = percent;
            say(QStringLiteral("%1: %2 %").arg(port).arg(percent));
        }
    }

    static void say(const QString &line)
    {
        std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
        std::fflush(stdout);
    }

    const QStringList m_ports;
    const bool m_terminal;
    // Guards the percentages, the printed steps and m_barShown, and keeps the output of two
    // threads apart.
    std::mutex m_mutex;
    QList<int> m_percents;
    QList<int> m_printed;
    bool m_barShown = false;
};

} // namespace

namespace flashcommand {

QString progressBar(const QStringList &ports, const QList<int> &percents)
{
    QStringList parts;
    for (int i = 0; i < ports.size(); ++i) {
        // value() gives 0 for a port without an entry, and the bound keeps both fill lengths from
        // going negative. 37 percent gives 37 * 20 / 100 = 7 marks and 13 spaces.
        const int percent = qBound(0, percents.value(i), 100);
        const int filled = percent * barWidth / 100;
        // The percentage is padded to three places, so the line keeps its length and each redraw
        // covers the one before.
        parts << QStringLiteral("%1 [%2%3] %4 %")
                     .arg(ports.at(i), QString(filled, QLatin1Char('#')),
                          QString(barWidth - filled, QLatin1Char(' ')))
                     .arg(percent, 3);
    }
    return parts.join(QStringLiteral("  "));
}

DeviceResult flashDevice(const CliOptions &options, const QString &port, const Progress &progressGiven)
{
    const QString serial = devicerunner::serialOf(port);
    const Progress progress =
        progressGiven ? progressGiven : stationProgress(clioutput::deviceName(port, serial));
    FlashJobSettings settings;
    settings.port = port;
    settings.serial = serial;
    settings.image = options.file;
    settings.backup = options.backup;
    settings.expectVersion = options.expectVersion;
    settings.restartTimeoutSeconds = options.restartTimeoutSeconds;
    settings.bootloaderTimeoutSeconds = options.bootloaderTimeoutSeconds;
    settings.noRestore = options.noRestore;
    settings.discardPending = options.discardPending;
    // Declared before the job, which holds a pointer to it, so it is destroyed after the job.
    PrintedEvents events(progress, options.allowNoBackup);
    FlashJob job(settings, &events);
    // The job polls this flag; it is raised only if interrupt::install() ran before.
    job.setStopCheck(&interrupt::requested);
    DeviceResult result = resultOf(job.run());
    fillJson(&result);
    return result;
}

int checkBeforeFlash(const CliOptions &options, const QStringList &serials)
{
    const HexCheckResult check = checkHexFile(options.file);
    if (!check.ok) {
        std::fprintf(stderr, "%s\n", clioutput::errorLine(options.file, check.message).toUtf8().constData());
        return clioutput::UsageError;
    }
    QString error;
    if (!settingsbackup::checkWritable(options.backup, serials.size(), &error))
        return clioutput::printUsageError(error);
    // A device whose serial number is unknown is skipped here, though it counts in the number of
    // devices given to checkWritable().
    for (const QString &serial : serials) {
        if (!serial.isEmpty() &&
            !FlashJob::checkBackupPlace(options.backup, serial, QString(), &error, options.discardPending))
            return clioutput::printUsageError(error);
    }
    return clioutput::Success;
}

int run(const CliOptions &options, const QStringList &ports)
{
    QStringList serials;
    for (const QString &port : ports)
        serials << devicerunner::serialOf(port);
    // A backup FILE is this run's alone, from the checks to the end; a folder that is missing the checks
    // report.
    BackupLock lock;
    QString error;
    if (!options.backup.isEmpty() && !settingsbackup::namesFolder(options.backup) &&
        QFileInfo(QFileInfo(options.backup).absolutePath()).isDir() && !lock.lock(options.backup, &error))
        return clioutput::printUsageError(error);
    if (const int status = checkBeforeFlash(options, serials); status != clioutput::Success)
        return status;

    // Installed only after the checks: until then Ctrl-C ends the tool at once, as no device has
    // been touched.
    interrupt::install();
    ProgressPrinter printer(ports);
    // The lambda may capture by reference because runAll returns only after joining its threads.
    const QList<DeviceResult> results = devicerunner::runAll(
        ports, [&](const QString &port) { return flashDevice(options, port, printer.forPort(port)); });
    printer.end();
    return clioutput::print(results, false, options.manyDevices());
}

} // namespace flashcommand
