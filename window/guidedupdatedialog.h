#pragma once

#include "flashjob/flashjob.h"
#include "guidedupdateworker.h" // the job's types as queued-call arguments
#include "link/portentry.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QString>

class QThread;
class serialinfo;
class Ui_GuidedUpdateDialog;

// "Firmware-Update mit Sicherung": the device, the file, then the core's flash job with its backup, transfer,
// restart and write-back, one page each, and a result that is green only when the device came back as
// expected with its settings from before.
class GuidedUpdateDialog : public QDialog
{
    Q_OBJECT

public:
    enum Page
    {
        DevicePage,
        FilePage,
        BackupPage,
        TransferPage,
        RestartPage,
        SettingsPage,
        ResultPage
    };

    // `port` is chosen in the list when it is there.
    explicit GuidedUpdateDialog(const QString &port = QString(), QWidget *parent = nullptr);
    ~GuidedUpdateDialog() override;

    // Test seams: the bounds of the waits (the design's defaults otherwise) and where the job keeps its
    // backups and journal; whether the job runs; the last result.
    void setBootloaderTimeout(int seconds) { m_settings.bootloaderTimeoutSeconds = seconds; }
    void setRestartTimeout(int seconds) { m_settings.restartTimeoutSeconds = seconds; }
    void setBackupPlace(const QString &folder) { m_settings.backup = folder; }
    void setJournalFolder(const QString &folder) { m_settings.journalFolder = folder; }
    bool isRunning() const { return m_running; }
    const FlashResult &result() const { return m_result; }
    Page page() const;

signals:
    void startJob(const FlashJobSettings &settings);

private slots:
    void on_C_Refresh_clicked();
    void on_pushButtonReadDevice_clicked();
    void on_pushButtonSelectPath_clicked();
    void on_pushButtonNext_clicked();
    void on_pushButtonBack_clicked();
    void on_pushButtonCancel_clicked();
    void on_pushButtonWaitLonger_clicked();
    void on_pushButtonOpenFolder_clicked();
    void on_pushButtonClose_clicked();

    void onDeviceSilent(bool pendingBackup);
    void onBackupReady(const QString &path, bool pending);
    void onKeysAwaited(int timeoutSeconds);
    void onProgress(quint64 linesSent, quint64 lineCount);
    void onTransferEnded();
    void onRestartAwaited(int timeoutSeconds);
    void onVersionsKnown(const QString &before, const QString &after);
    void onSettingRestored(const QString &line, bool kept);
    void onFinished(const FlashResult &result);

private:
    void reject() override;
    void showPage(Page page);
    void updateButtons();
    void readDevice();
    bool checkFile();
    void startUpdate();
    void showResult();
    QString chosenPort() const;
    QString chosenSerial() const;

    Ui_GuidedUpdateDialog *ui;
    serialinfo *portDiscovery;
    QList<PortEntry> portList;
    FlashJobSettings m_settings;
    FlashResult m_result;
    QThread *m_thread = nullptr;
    GuidedUpdateWorker *m_worker = nullptr;
    QElapsedTimer m_transferClock;
    bool m_running = false;
    bool m_deviceUsable = false;
    bool m_cancelRequested = false;
    bool m_transferStarted = false;
    bool m_finished = false;
    QString m_before; // the firmware read on the device page
    DeviceVariant m_beforeVariant = DeviceVariant::Basic;
};
