#include "flashjob.h"

#include "firmware/fwreporttext.h"
#include "firmware/fwthread.h"
#include "flashjob/flashjournal.h"
#include "flashjob/pendingowner.h"
#include "flashjob/settingsbackup.h"
#include "flashjob/writeback.h"
#include "link/devicesession.h"
#include "link/gasports.h"
#include "logcategories.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <memory>
#include <optional>

namespace {

const QString stoppedText = QStringLiteral("abgebrochen, der Port ist freigegeben");

constexpr int stopPollMs = 100;
constexpr int reconnectPauseMs = 250; // between two connects while the device restarts
// After the silent probe the port stays closed this long: a bootloader announces itself when the port opens
// and must see the transfer's opening as a new one.
constexpr int closedAfterProbeMs = 300;

QString journalFolderOf(const FlashJobSettings &settings)
{
    return settings.journalFolder.isEmpty() ? FlashJournal::defaultFolder() : settings.journalFolder;
}

// "1.06" asks for the shown version, "1.06W" and "1.06WS" for the variant as well.
bool versionMatches(const VersionInfo &version, const QString &expected)
{
    if (expected.isEmpty())
        return true;
    const VersionInfo wanted = parseVersionLine(expected);
    if (wanted.shownVersion != version.shownVersion)
        return false;
    return wanted.variant == DeviceVariant::Basic || wanted.variant == version.variant;
}

// The device's version in the form the expectation has: with its variant letters when those were asked for.
QString shownWithVariant(const VersionInfo &version, const QString &expected)
{
    if (parseVersionLine(expected).variant == DeviceVariant::Basic)
        return version.shownVersion;
    return version.variant == DeviceVariant::Basic ? version.shownVersion + QStringLiteral(" (basic)")
                                                   : version.shownVersion + variantName(version.variant);
}

bool samePath(const QString &a, const QString &b)
{
    return !a.isEmpty() && !b.isEmpty() && QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

// The one step that needs the firmware worker: started by a queued call, its reports queued back to this
// thread's loop. The bootloader's time limit runs from the worker's request for the keys to the first line.
struct Transfer
{
    FlashJobEvents &events;
    std::function<bool()> stop;
    int bootloaderTimeoutSeconds;
    // Set in the worker's thread just before "FLASH" is written; read once the worker has ended.
    std::atomic<bool> flashSent{false};

    bool run(const QString &image, const QString &port, FlashResult *result)
    {
        QEventLoop loop;
        auto worker = std::make_unique<fwthread>();
        bool ended = false;
        bool done = false;
        QTimer bootloaderLimit;
        bootloaderLimit.setSingleShot(true);
        // Queued from the worker's thread into this loop.
        QObject::connect(worker.get(), &fwthread::signalReportResult, &loop,
                         [&](enum_fwupdate_t status, uint8_t) {
                             if (ended)
                                 return;
                             if (status == FWUPDATE_WAITING) {
                                 events.keysNeeded(bootloaderTimeoutSeconds);
                                 if (bootloaderTimeoutSeconds > 0)
                                     bootloaderLimit.start(bootloaderTimeoutSeconds * 1000);
                             } else if (status != FWUPDATE_PROGRESS) {
                                 ended = true;
                                 done = status == FWUPDATE_DONE;
                                 if (!done) {
                                     result->failure = FlashFailure::Transfer;
                                     result->error = reportText(status);
                                 }
                                 loop.quit();
                             }
                         });
        QObject::connect(
            worker.get(), &fwthread::signalFlashCommandSending, worker.get(), [this] { flashSent = true; },
            Qt::DirectConnection);
        // Queued from the worker's thread into this loop.
        QObject::connect(worker.get(), &fwthread::signalLinesSent, &loop, [&](quint64 sent, quint64 count) {
            bootloaderLimit.stop();
            if (!ended)
                events.transferProgress(sent, count);
        });
        QObject::connect(&bootloaderLimit, &QTimer::timeout, &loop, [&] {
            ended = true;
            result->failure = FlashFailure::BootloaderSilent;
            result->error = QStringLiteral("Bootloader meldet sich nicht (keine Antwort in %1 s nach der "
                                           "Aufforderung, beide Tasten zu halten).")
                                .arg(bootloaderTimeoutSeconds);
            loop.quit();
        });
        QMetaObject::invokeMethod(worker.get(), "slotStartFirmwareUpdate", Qt::QueuedConnection,
                                  Q_ARG(QString, port), Q_ARG(QString, image));
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
            if (stop())
                loop.quit();
        });
        watch.start(stopPollMs);
        loop.exec();
        // Its destructor stops it between two lines and waits for its thread: then the port is released.
        worker.reset();
        if (!ended) {
            result->failure = FlashFailure::Stopped;
            result->error = stoppedText;
        }
        return done;
    }
};

} // namespace

FlashJobEvents::~FlashJobEvents() = default;
void FlashJobEvents::silentBeforeFlash(bool) {}
void FlashJobEvents::backupWritten(const QString &) {}
void FlashJobEvents::pendingBackupUsed(const QString &) {}
void FlashJobEvents::keysNeeded(int) {}
void FlashJobEvents::transferProgress(quint64, quint64) {}
void FlashJobEvents::transferDone() {}
void FlashJobEvents::waitingForRestart(int) {}
void FlashJobEvents::versions(const QString &, const QString &) {}
void FlashJobEvents::meterReadingKept(const restoreplan::Difference &) {}
void FlashJobEvents::wroteBack(const restoreplan::Difference &) {}
bool FlashJobEvents::flashWithoutBackup()
{
    return false;
}

FlashJob::FlashJob(FlashJobSettings settings, FlashJobEvents *events)
    : m_settings(std::move(settings)), m_events(events)
{
}

bool FlashJob::stopRequested() const
{
    return m_cancelled || (m_stopCheck && m_stopCheck());
}

bool FlashJob::checkBackupPlace(const QString &place, const QString &serial, const QString &journalFolder,
                                QString *error, bool discardPending)
{
    if (place.isEmpty() || settingsbackup::namesFolder(place) || !QFileInfo::exists(place))
        return true;
    const FlashJournal journal(journalFolder.isEmpty() ? FlashJournal::defaultFolder() : journalFolder);
    const std::optional<JournalEntry> pending = serial.isEmpty() ? std::nullopt : journal.pending(serial);
    if (pending && !discardPending && samePath(pending->backup, place))
        return true;
    settingsbackup::Backup other;
    QString ignored;
    if (!settingsbackup::read(place, &other, &ignored))
        *error = QStringLiteral("--backup %1: die Datei gibt es schon und sie ist keine Sicherung; sie wird "
                                "nicht überschrieben.")
                     .arg(place);
    else if (!other.serial.isEmpty() && other.serial != serial)
        *error =
            QStringLiteral("--backup %1: Sicherung eines anderen Geräts (%2); sie wird nicht überschrieben.")
                .arg(place, other.serial);
    else if (other.serial.isEmpty())
        *error =
            QStringLiteral("--backup %1: die Sicherung gibt es schon (%2, kein offenes Update); sie wird "
                           "nicht überschrieben.")
                .arg(place, other.saved.toString(Qt::ISODate));
    else
        return true; // this device's: the job uses it only while the device still holds its values
    return false;
}

FlashResult FlashJob::run()
{
    qRegisterMetaType<enum_fwupdate_t>("enum_fwupdate_t");
    qRegisterMetaType<uint8_t>("uint8_t");
    FlashJobEvents fallback;
    FlashJobEvents &events = m_events ? *m_events : fallback;
    const auto stop = [this] { return stopRequested(); };
    // Ages within this run come from the monotonic clock: a wall clock set during the flash (a time sync)
    // must not make a lost meter reading look counted on.
    QElapsedTimer sinceStart;
    sinceStart.start();
    const QDateTime startUtc = QDateTime::currentDateTimeUtc();
    FlashResult result;
    result.port = m_settings.port;
    result.serial = m_settings.serial.isEmpty() ? adapterSerial(m_settings.port) : m_settings.serial;
    const QString who = result.serial.isEmpty() ? QFileInfo(m_settings.port).fileName() : result.serial;
    const auto fail = [&](FlashFailure failure, const QString &error) {
        result.failure = failure;
        result.error = error;
        qCWarning(lcFlashJob).noquote() << m_settings.port << error;
        return result;
    };

    FlashJournal journal(journalFolderOf(m_settings));
    QString error;
    if (m_settings.discardPending && journal.pending(who)) {
        if (!journal.discard(who, &error))
            return fail(FlashFailure::Journal, error + QStringLiteral(" Nichts geflasht."));
        result.pendingDiscarded = true;
    }
    if (!checkBackupPlace(m_settings.backup, who, journal.folder(), &error))
        return fail(FlashFailure::BackupRefused, error);
    const std::optional<JournalEntry> pending = journal.pending(who);
    std::optional<settingsbackup::Backup> originals;
    // The hours from the backup to the job's start by the wall clock (never below 0), then the monotonic
    // time.
    double hoursAtStart = 0.0;
    if (pending) {
        // Whatever cannot be read, the device's settings from before may be in it: only the user can say
        // to go on without them.
        if (!pending->damage.isEmpty())
            return fail(
                FlashFailure::PendingUnreadable,
                QStringLiteral("Journal %1 nicht lesbar (%2): es zählt als offenes Update ohne lesbare "
                               "Sicherung. Nichts geflasht.")
                    .arg(pending->file, pending->damage));
        settingsbackup::Backup saved;
        if (!settingsbackup::read(pending->backup, &saved, &error))
            return fail(FlashFailure::PendingUnreadable,
                        QStringLiteral("Offene Sicherung nicht lesbar: %1 Nichts geflasht.").arg(error));
        originals = saved;
        result.backup = saved.path;
        result.backupWasPending = true;
        result.firmwareBefore = saved.firmware;
        result.backupInFuture = settingsbackup::inFuture(saved, startUtc);
        hoursAtStart = settingsbackup::hoursSince(saved, startUtc);
    }
    const auto hoursSinceBackup = [&] { return hoursAtStart + sinceStart.elapsed() / 3600000.0; };

    {
        // Identify and read, then the port is released for the transfer.
        DeviceSession session;
        const ConnectResult connected = session.connectDevice(m_settings.port);
        if (connected.status == ConnectResult::OpenFailed)
            return fail(FlashFailure::NotConnected,
                        QStringLiteral("COM-Port konnte nicht geöffnet werden. ") + connected.errorText);
        if (connected.status == ConnectResult::NoReply) {
            events.silentBeforeFlash(pending.has_value());
            if (!pending && !events.flashWithoutBackup())
                return fail(
                    FlashFailure::NoBackupPossible,
                    QStringLiteral("keine Sicherung möglich: das Gerät antwortet nicht und keine offene "
                                   "Sicherung ist bekannt. Nichts geflasht."));
            QThread::msleep(closedAfterProbeMs);
        } else {
            result.variant = variantName(session.variant());
            result.firmwareBefore = session.version().shownVersion;
            QMap<QString, QString> values;
            if (!writeback::readValues(session, &values, &error))
                return fail(FlashFailure::ReadBefore, error + QStringLiteral(" Nichts geflasht."));
            if (pending) {
                if (!pendingowner::explains(*originals, values, hoursSinceBackup(), &error))
                    return fail(FlashFailure::OtherDevice, error);
                events.pendingBackupUsed(pending->backup);
            } else {
                const QDateTime now = QDateTime::currentDateTimeUtc();
                const QString path =
                    settingsbackup::freePathFor(m_settings.backup, result.serial, m_settings.port, now);
                // A FILE of this device left by a run that ended before its entry: the device's values
                // unchanged since, it is the backup as it stands; other values are never written over it.
                settingsbackup::Backup earlier;
                if (QFileInfo::exists(path)) {
                    if (!settingsbackup::read(path, &earlier, &error) || earlier.serial != who)
                        return fail(FlashFailure::BackupRefused,
                                    QStringLiteral("--backup %1: die Datei gibt es schon und sie ist keine "
                                                   "Sicherung dieses Geräts; sie wird nicht überschrieben.")
                                        .arg(path));
                    const restoreplan::Plan differs =
                        restoreplan::plan(earlier.values, values, session.variant(), 0.0);
                    if (!differs.writes.isEmpty() || !differs.kept.isEmpty() ||
                        earlier.variant != result.variant)
                        return fail(
                            FlashFailure::BackupRefused,
                            QStringLiteral("--backup %1: die Sicherung gibt es schon (%2, kein offenes "
                                           "Update) mit anderen Werten als das Gerät; sie wird nicht "
                                           "überschrieben. Nichts geflasht.")
                                .arg(path, earlier.saved.toString(Qt::ISODate)));
                }
                if (QFileInfo::exists(path)) {
                    originals = earlier;
                    result.backup = path;
                    hoursAtStart = settingsbackup::hoursSince(earlier, QDateTime::currentDateTimeUtc()) -
                                   sinceStart.elapsed() / 3600000.0;
                    events.backupWritten(path);
                } else {
                    QJsonObject object;
                    if (!settingsbackup::objectFor(m_settings.port, result.serial, result.firmwareBefore,
                                                   result.variant, session.lineSetting(), values, now,
                                                   &object, &error))
                        return fail(FlashFailure::ReadBefore, error + QStringLiteral(" Nichts geflasht."));
                    if (!settingsbackup::write(path, object, &error))
                        return fail(FlashFailure::BackupNotWritten, error);
                    settingsbackup::Backup saved;
                    if (!settingsbackup::read(path, &saved, &error))
                        return fail(FlashFailure::BackupNotWritten,
                                    error + QStringLiteral(" Nichts geflasht."));
                    originals = saved;
                    result.backup = path;
                    // Taken now: its age is the monotonic time from here.
                    hoursAtStart = -sinceStart.elapsed() / 3600000.0;
                    events.backupWritten(path);
                }
            }
        }
    }
    if (stopRequested())
        return fail(FlashFailure::Stopped, stoppedText);
    // Settings that could not go back after the flash: the firmware stays as it is.
    if (const QList<restoreplan::Refusal> refused =
            originals ? restoreplan::refusals(originals->values) : QList<restoreplan::Refusal>();
        !refused.isEmpty())
        return fail(FlashFailure::BackupRefused,
                    QStringLiteral("%1: %2. Nichts geflasht.")
                        .arg(originals->path, restoreplan::refusalText(refused)));
    const bool openedHere = originals && !pending;
    if (openedHere && !journal.open({who, originals->path, result.firmwareBefore, m_settings.image,
                                     QDateTime::currentDateTimeUtc(), true, QString(), QString()},
                                    &error))
        return fail(FlashFailure::Journal, error + QStringLiteral(" Nichts geflasht."));

    Transfer transfer{events, stop, m_settings.bootloaderTimeoutSeconds};
    if (!transfer.run(m_settings.image, m_settings.port, &result)) {
        if (!transfer.flashSent) {
            // The bootloader never got "FLASH": the firmware and the settings are as they were, so the
            // entry this run opened must not hold them against later changes.
            result.firmwareUntouched = true;
            QString closeError;
            if (openedHere && !journal.close(who, &closeError))
                qCWarning(lcFlashJob).noquote() << m_settings.port << closeError;
            result.error += QStringLiteral(" Die Firmware wurde nicht angetastet.");
        }
        return fail(result.failure, result.error);
    }
    events.transferDone();

    events.waitingForRestart(m_settings.restartTimeoutSeconds);
    DeviceSession session;
    QElapsedTimer waited;
    waited.start();
    while (session.connectDevice(m_settings.port).status != ConnectResult::Connected) {
        if (stopRequested())
            return fail(FlashFailure::Stopped, stoppedText);
        if (waited.elapsed() >= qint64(m_settings.restartTimeoutSeconds) * 1000)
            return fail(
                FlashFailure::NoRestart,
                QStringLiteral("Gerät meldet sich nach dem Update nicht zurück (keine Antwort in %1 s).")
                    .arg(m_settings.restartTimeoutSeconds));
        QThread::msleep(reconnectPauseMs);
    }
    result.firmwareAfter = session.version().shownVersion;
    result.variant = variantName(session.variant());
    events.versions(result.firmwareBefore, result.firmwareAfter);
    if (!versionMatches(session.version(), m_settings.expectVersion))
        return fail(FlashFailure::WrongVersion,
                    QStringLiteral("Firmware %1 statt der erwarteten %2 nach dem Update.")
                        .arg(shownWithVariant(session.version(), m_settings.expectVersion),
                             m_settings.expectVersion));
    if (!originals) {
        result.ok = true;
        return result;
    }

    writeback::Hooks hooks;
    hooks.written = [&](const restoreplan::Difference &difference) { events.wroteBack(difference); };
    hooks.stop = stop;
    const writeback::Outcome outcome =
        writeback::run(session, *originals, m_settings.noRestore, hoursSinceBackup(), hooks);
    result.kept = outcome.kept;
    for (const restoreplan::Difference &grown : outcome.kept)
        events.meterReadingKept(grown);
    result.written = outcome.written;
    if (m_settings.noRestore)
        result.notWritten = outcome.writes;
    // A firmware of another variant lacks some of the settings: what it took is no success, and only the
    // right image can bring the rest back from the entry that stays pending.
    if (!originals->variant.isEmpty() && originals->variant != result.variant)
        return fail(
            FlashFailure::WrongVariant,
            QStringLiteral("Variante nach dem Update: %1 statt %2. %3Sicherung bleibt offen: %4")
                .arg(result.variant, originals->variant,
                     outcome.ok ? QString() : QStringLiteral("Wiederherstellung: %1. ").arg(outcome.error),
                     result.backup));
    if (!outcome.ok) {
        const QString where = QStringLiteral(" Sicherung: %1").arg(result.backup);
        return fail(FlashFailure::WriteBack,
                    outcome.written.isEmpty() && outcome.writes.isEmpty()
                        ? outcome.error + where
                        : QStringLiteral("Wiederherstellung: %1.%2").arg(outcome.error, where));
    }
    if (!journal.close(who, &error))
        return fail(FlashFailure::Journal, error);
    result.journalClosed = true;
    result.ok = true;
    return result;
}
