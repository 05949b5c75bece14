#pragma once

#include "flashjob/settingsbackup.h"
#include "link/devicevariant.h"

#include <QDialog>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

class DeviceSession;
class Ui_RestoreDialog;

// "Einstellungen wiederherstellen": a backup of this device (newest first) or any backup file, the settings
// in which it differs from the device, and the checked ones written through the device session, the protocol
// last, then read back.
class RestoreDialog : public QDialog
{
    Q_OBJECT

public:
    // `session` is the window's, connected and identified; `serial` the adapter's serial number.
    RestoreDialog(DeviceSession &session, const QString &serial, QWidget *parent = nullptr);
    ~RestoreDialog() override;

    // Test seam: reads the device now instead of once the dialog is up.
    void readDevice();
    // Chooses a backup file as "Andere Datei…" does; false with the message shown when it is none.
    bool load(const QString &path);
    // The device's values as last read, by key.
    const QMap<QString, QString> &deviceValues() const { return m_now; }
    // How the main window names the values of a setting it offers in a list: `names` for the values
    // `first`, `first` + 1, ... ("3 - 2.408 GHz" for channel 3).
    void setValueNames(const QString &key, const QStringList &names, int first);

private slots:
    void on_pushButtonOtherFile_clicked();
    void on_pushButtonWrite_clicked();
    void on_pushButtonClose_clicked();
    void onBackupChosen();

private:
    void listBackups();
    void showDifferences();
    void showMessage(const QString &text, bool error);
    QString shown(const QString &key, const QString &value) const;
    bool lowerMeterReadingAgreed(const QString &now, const QString &saved);
    double hoursSinceBackup() const;

    Ui_RestoreDialog *ui;
    DeviceSession &m_session;
    QString m_serial;
    DeviceVariant m_variant;
    QMap<QString, QString> m_now;
    bool m_deviceRead = false;
    settingsbackup::Backup m_backup;
    bool m_loaded = false;
    QMap<QString, bool> m_choices; // the user's checks by key, kept over a read-back of the same backup
    QString m_pendingBackup;       // the journal's backup for this device, if one is pending
    QMap<QString, QPair<QStringList, int>> m_valueNames;
};
