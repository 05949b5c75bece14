#pragma once

#include "firmware/fwthread.h"
#include "link/portentry.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <cstdint>

class serialinfo;
class Ui_fwupdate;

// The user's side of a firmware update: port and file choice, the transfer worker, its reports.
class fwupdate : public QDialog
{
    Q_OBJECT

public:
    explicit fwupdate(QWidget *parent = nullptr);
    ~fwupdate() override;

    // Test seam: whether a transfer worker exists, from "Flash" until the transfer has ended and the worker
    // is let go (or the dialog goes).
    bool hasTransferWorker() const { return worker != nullptr; }
    // Test seam: every FTDI port the last refresh found; only the Veltrana's are offered in the list.
    const QList<PortEntry> &foundPorts() const { return portList; }

signals:
    void signalStartFirmwareUpdate(QString Comport, QString Filename);
    void signalSetRunFlag(bool flag);

public slots:
    void slotReportResult(enum_fwupdate_t status, uint8_t percent);

private slots:
    void on_pushButtonSelectPath_clicked();
    void on_C_Refresh_clicked();
    void on_pushButtonFlash_clicked();
    void on_pushButtonClose_clicked();

private:
    void setUpdateControlsEnabled(bool enabled);
    void shrinkToContents();
    void showMessage(const QString &text);
    void releaseWorker();

    Ui_fwupdate *ui;
    serialinfo *portDiscovery;
    fwthread *worker;
    QList<PortEntry> portList;
};
