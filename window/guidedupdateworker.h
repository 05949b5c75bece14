#pragma once

#include "flashjob/flashjob.h"

#include <QObject>
#include <QString>

#include <atomic>

// Both cross to and from the worker thread in queued calls.
Q_DECLARE_METATYPE(FlashJobSettings)
Q_DECLARE_METATYPE(FlashResult)

// The core's flash job on a thread of its own for the guided update: its events become signals, queued to
// the dialog's thread. Lives in the worker thread; cancel() may be called from any thread.
class GuidedUpdateWorker : public QObject, private FlashJobEvents
{
    Q_OBJECT

public:
    explicit GuidedUpdateWorker(QObject *parent = nullptr);

    // From any thread: the job stops at its next step, a transfer between two lines.
    void cancel();

public slots:
    void run(const FlashJobSettings &settings);

signals:
    void deviceSilent(bool pendingBackup);
    void backupReady(const QString &path, bool pending);
    void keysAwaited(int timeoutSeconds);
    void progress(quint64 linesSent, quint64 lineCount);
    void transferEnded();
    void restartAwaited(int timeoutSeconds);
    void versionsKnown(const QString &before, const QString &after);
    void settingRestored(const QString &line, bool kept);
    void finished(const FlashResult &result);

private:
    void silentBeforeFlash(bool pendingBackup) override;
    void backupWritten(const QString &path) override;
    void pendingBackupUsed(const QString &path) override;
    void keysNeeded(int timeoutSeconds) override;
    void transferProgress(quint64 linesSent, quint64 lineCount) override;
    void transferDone() override;
    void waitingForRestart(int timeoutSeconds) override;
    void versions(const QString &before, const QString &after) override;
    void meterReadingKept(const restoreplan::Difference &difference) override;
    void wroteBack(const restoreplan::Difference &difference) override;

    std::atomic<bool> m_cancelled{false};
};
