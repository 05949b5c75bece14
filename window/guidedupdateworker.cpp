/*
 * Runs a flash job and passes its callbacks on as Qt signals. run() gives the job this object as
 * its event receiver, so the overrides below are called from inside job.run() and re-emit what
 * they get, restore differences first being turned into display lines. The cancel flag is atomic
 * because cancel() sets it from another thread while the job's stop check reads it.
 */
#include "guidedupdateworker.h"

#include "settinglabels.h"

namespace {

// "Zählerstand: 0.0000 → 4711.2520"
QString shown(const restoreplan::Difference &difference)
{
    return QStringLiteral("%1: %2 → %3").arg(settingLabel(difference.key), difference.now, difference.saved);
}

} // namespace

GuidedUpdateWorker::GuidedUpdateWorker(QObject *parent) : QObject(parent)
{
    // Queued calls copy their arguments by registered type, so both must be known before a signal
    // or slot carries them across threads.
    qRegisterMetaType<FlashJobSettings>("FlashJobSettings");
    qRegisterMetaType<FlashResult>("FlashResult");
}

void GuidedUpdateWorker::cancel()
{
    m_cancelled = true;
}

void GuidedUpdateWorker::run(const FlashJobSettings &settings)
{
    // A cancel left from an earlier run must not stop this one.
    m_cancelled = false;
    FlashJob job(settings, this);
    // Polled on this thread between the job's steps and between two lines of the transfer.
    job.setStopCheck([this] { return m_cancelled.load(); });
    const FlashResult result = job.run();
    emit finished(result);
}

void GuidedUpdateWorker::silentBeforeFlash(bool pendingBackup)
{
    emit deviceSilent(pendingBackup);
}

void GuidedUpdateWorker::backupWritten(const QString &path)
{
    emit backupReady(path, false);
}

void GuidedUpdateWorker::pendingBackupUsed(const QString &path)
{
    emit backupReady(path, true);
}

void GuidedUpdateWorker::keysNeeded(int timeoutSeconds)
{
    emit keysAwaited(timeoutSeconds);
}

void GuidedUpdateWorker::transferProgress(quint64 linesSent, quint64 lineCount)
{
    emit progress(linesSent, lineCount);
}

void GuidedUpdateWorker::transferDone()
{
    emit transferEnded();
}

void GuidedUpdateWorker::waitingForRestart(int timeoutSeconds)
{
    emit restartAwaited(timeoutSeconds);
}

void GuidedUpdateWorker::versions(const QString &before, const QString &after)
{
    emit versionsKnown(before, after);
}

void GuidedUpdateWorker::meterReadingKept(const restoreplan::Difference &difference)
{
    emit settingRestored(shown(difference), true);
}

void GuidedUpdateWorker::wroteBack(const restoreplan::Difference &difference)
{
    emit settingRestored(shown(difference), false);
}
