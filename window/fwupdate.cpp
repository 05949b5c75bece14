#include "fwupdate.h"

#include "firmware/fwreporttext.h"
#include "firmware/hexfilecheck.h"
#include "gasportlist.h"
#include "link/gasports.h"
#include "link/serialinfo.h"
#include "ui_fwupdate.h"
#include "windowtexts.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QFileDialog>
#include <QMessageBox>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QThread>

namespace {

using WindowTexts::messageTitle;

// Every final report ends the transfer the same way: its message, the bar back to zero once the transfer had
// begun, the controls back and the worker released.
struct FinalReport
{
    enum_fwupdate_t status;
    bool resetsProgress;
};
constexpr FinalReport finalReports[] = {
    {FWUPDATE_ERR_COMPORT, false}, {FWUPDATE_ERR_FILE, false},   {FWUPDATE_DONE, true},
    {FWUPDATE_ERR_WRITE, true},    {FWUPDATE_ERR_TIMEOUT, true},
};

const QString plainPicture = QStringLiteral(":/fwupdate0.png");
const QString keysPicture = QStringLiteral(":/fwupdate1.png");

// Through QIcon, Qt picks the @2x rendering on a high-density screen; a plain QPixmap would be scaled up
// blurred.
QPixmap picture(const QString &path)
{
    return QIcon(path).pixmap(QImageReader(path).size());
}

} // namespace

fwupdate::fwupdate(QWidget *parent) : QDialog(parent), ui(new Ui_fwupdate)
{
    ui->setupUi(this);

    // Reports cross from the worker's thread as queued calls, which copy their arguments by type name.
    qRegisterMetaType<enum_fwupdate_t>("enum_fwupdate_t");
    qRegisterMetaType<uint8_t>("uint8_t");

    worker = nullptr;
    portDiscovery = new serialinfo();

    on_C_Refresh_clicked();

    ui->labelHinweis->hide();
    ui->labelUpdate->setPixmap(picture(plainPicture));

    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    shrinkToContents();
}

fwupdate::~fwupdate()
{
    delete ui;
    delete portDiscovery;
    if (worker) {
        emit signalSetRunFlag(false);
        QThread::msleep(500);
        delete worker;
        worker = nullptr;
    }
}

void fwupdate::setUpdateControlsEnabled(bool enabled)
{
    ui->pushButtonFlash->setEnabled(enabled);
    ui->C_Refresh->setEnabled(enabled);
    ui->C_Port->setEnabled(enabled);
    ui->pushButtonSelectPath->setEnabled(enabled);
}

void fwupdate::shrinkToContents()
{
    setMinimumSize(0, 0);
    resize(0, 0);
    ui->C_Port->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    adjustSize();
}

void fwupdate::showMessage(const QString &text)
{
    QMessageBox::information(this, messageTitle, text);
}

void fwupdate::releaseWorker()
{
    delete worker;
    worker = nullptr;
}

void fwupdate::on_C_Refresh_clicked()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ui->pushButtonFlash->setEnabled(false);
    ui->pushButtonSelectPath->setEnabled(false);
    ui->C_Refresh->setEnabled(false);
    // Show the disabled buttons and the cursor before the blocking work.
    QCoreApplication::processEvents();

    listGasPorts(*portDiscovery, portList, *ui->C_Port);

    ui->C_Refresh->setEnabled(true);
    ui->pushButtonFlash->setEnabled(true);
    ui->pushButtonSelectPath->setEnabled(true);
    QApplication::restoreOverrideCursor();
}

void fwupdate::on_pushButtonSelectPath_clicked()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Open Firmware File"), QString(),
                                     QStringLiteral("Firmware File (*.hex);;All Files (*.*)"));
    qDebug() << path;
    if (!path.isEmpty())
        ui->lineEditFirmwareFile->setText(path);
}

void fwupdate::on_pushButtonFlash_clicked()
{
    const QString portName = chosenPortName(portList, ui->C_Port->currentText());
    if (portName.isEmpty()) {
        showMessage(QStringLiteral("Bitte wählen Sie einen COM-Port."));
        return;
    }
    if (ui->lineEditFirmwareFile->text().isEmpty()) {
        showMessage(QStringLiteral("Bitte wählen Sie eine Firmware Datei."));
        return;
    }
    // A file that is no complete Intel HEX image must not reach the bootloader, which erases first.
    const HexCheckResult check = checkHexFile(ui->lineEditFirmwareFile->text());
    if (!check.ok) {
        showMessage(check.message);
        return;
    }

    ui->progressBar->setMaximum(100);
    ui->progressBar->setValue(0);

    worker = new fwthread();
    // The worker lives in its own thread: start and stop are queued to it, its reports queued back here.
    connect(this, &fwupdate::signalStartFirmwareUpdate, worker, &fwthread::slotStartFirmwareUpdate);
    connect(worker, &fwthread::signalReportResult, this, &fwupdate::slotReportResult);
    connect(this, &fwupdate::signalSetRunFlag, worker, &fwthread::slotSetRunFlag);

    setUpdateControlsEnabled(false);
    emit signalStartFirmwareUpdate(portName, ui->lineEditFirmwareFile->text());
}

void fwupdate::on_pushButtonClose_clicked()
{
    if (worker) {
        emit signalSetRunFlag(false);
        QThread::msleep(500);
    }
    reject();
}

void fwupdate::slotReportResult(enum_fwupdate_t status, uint8_t percent)
{
    switch (status) {
    case FWUPDATE_WAITING:
        ui->labelHinweis->show();
        ui->labelUpdate->setPixmap(picture(keysPicture));
        shrinkToContents();
        return;
    case FWUPDATE_PROGRESS:
        ui->progressBar->setValue(percent);
        if (ui->labelHinweis->isVisibleTo(this)) {
            ui->labelHinweis->hide();
            ui->labelUpdate->setPixmap(picture(plainPicture));
            shrinkToContents();
        }
        return;
    default:
        break;
    }

    for (const FinalReport &report : finalReports) {
        if (report.status != status)
            continue;
        showMessage(reportText(status));
        if (report.resetsProgress)
            ui->progressBar->setValue(0);
        setUpdateControlsEnabled(true);
        releaseWorker();
        return;
    }
}
