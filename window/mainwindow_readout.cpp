/*
 * Reads the device's settings into the form. The button's slot runs the whole readout through the
 * session, which reports back through two hooks: one shows a row's status text, the other hands
 * the value to showReadValue, which picks the control by row number. The configuration controls
 * stay disabled and the wait cursor stays up until the outcome has been told.
 */
#include "mainwindow.h"

#include "accessibility.h"
#include "settings/readtable.h"
#include "ui_mainwindow.h"
#include "windowtexts.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

void MainWindow::on_pushButtonReadSettings_clicked()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    setConfigurationControlsEnabled(false);

    // Both hooks process events so that the window repaints during the readout. Clicks are
    // delivered then too, which is why the controls are disabled first.
    ReadoutHooks hooks;
    hooks.afterWrite = [this](const ReadRow &row) {
        statusTextLabel->setText(QString::fromUtf8(row.statusText));
        QCoreApplication::processEvents();
    };
    hooks.rowRead = [this](const ReadValue &read) {
        showReadValue(read.row, read.text);
        QCoreApplication::processEvents();
    };
    const ReadoutResult readout = session.readSettings(variantOf(variantW, variantWS), hooks);

    const QString failed = QStringLiteral("Fehler! Einstellungen konnten nicht erfolgreich gelesen werden!");
    if (!readout.complete)
        QMessageBox::critical(this, WindowTexts::messageTitle, failed);
    statusTextLabel->setText(QString());
    // A complete readout shows no box: the screen reader hears it from the status bar.
    Accessibility::tellOutcome(statusTextLabel,
                               readout.complete ? QStringLiteral("Einstellungen eingelesen") : failed);

    QApplication::restoreOverrideCursor();
    setConfigurationControlsEnabled(true);
}

// The value line into its control; the conversions are the C-locale ones of QString.
void MainWindow::showReadValue(int row, const QString &value)
{
    // Text that is no number converts to 0 and is set as such, it does not leave the control as it
    // was. Rows without a control here change nothing.
    switch (row) {
    case protocolRow:
        ui->comboBoxProtokoll->setCurrentIndex(value.toInt());
        break;
    case impulsesRow:
        // If the combo box is not editable, this only selects an entry with exactly this text; any
        // other text leaves the selection alone.
        ui->comboBoxBezugImpulse->setCurrentText(value);
        break;
    case meterReadingRow:
        ui->doubleSpinBoxBezugZaehlerstand->setValue(value.toDouble());
        break;
    case flowRow:
        ui->doubleSpinBoxBezugWirkleistung->setValue(value.toDouble());
        break;
    case addressRow:
        ui->spinBoxDeviceAddress->setValue(static_cast<int>(value.toUInt()));
        break;
    case channelRow:
        // The device counts channels from 1; the unsigned subtraction turns channel 0 into index -1.
        ui->comboBoxWifiChannel->setCurrentIndex(static_cast<int>(value.toUInt() - 1u));
        break;
    case txPowerRow:
        ui->comboBoxWifiTxPower->setCurrentIndex(static_cast<int>(value.toUInt()));
        break;
    case rxGainRow:
        ui->comboBoxWifiGain->setCurrentIndex(static_cast<int>(value.toUInt()));
        break;
    default:
        break;
    }
}
