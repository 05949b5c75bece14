/*
 * Sends single settings from the main window to the device. Each button slot turns its widget's
 * value into text and calls writeSetting() with the matching key, keeping the configuration
 * controls disabled from before the write until its result has been shown. writeSetting() looks
 * the key up, hands key and value to the session and reports the outcome in a message box. The
 * slots run the event loop once before writing, so that the disabled state can be drawn.
 */
#include "app/mainwindow.h"

#include "settings/writetable.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

void MainWindow::on_pushButtonSetProtokoll_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    // The list position is sent, not the text: the first entry goes out as "0", so the order of
    // the entries matters.
    writeSetting(QStringLiteral("METERPROTOCOL"), QString::number(ui->comboBoxProtokoll->currentIndex()));
    setConfigurationControlsEnabled(true);
}

void MainWindow::on_pushButtonSetBezugImpulse_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    // Here the entry's text itself is the value, so rewording an entry changes what is sent.
    writeSetting(QStringLiteral("300IMP"), ui->comboBoxBezugImpulse->currentText());
    setConfigurationControlsEnabled(true);
}

void MainWindow::on_pushButtonSetBezugZaehlerstand_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    // Four decimals and a dot whatever the locale: 12.5 goes out as "12.5000".
    writeSetting(QStringLiteral("300CNT"),
                 QString::number(ui->doubleSpinBoxBezugZaehlerstand->value(), 'f', 4));
    setConfigurationControlsEnabled(true);
}

void MainWindow::on_pushButtonSetDeviceAddress_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    writeSetting(QStringLiteral("SETDEVADDR"), QString::number(ui->spinBoxDeviceAddress->value()));
    setConfigurationControlsEnabled(true);
}

void MainWindow::on_pushButtonSetWifiChannel_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    // The device counts channels from 1.
    writeSetting(QStringLiteral("SETWIFICHANNEL"),
                 QString::number(ui->comboBoxWifiChannel->currentIndex() + 1));
    setConfigurationControlsEnabled(true);
}

void MainWindow::on_pushButtonSetWifiTxPower_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    writeSetting(QStringLiteral("SETWIFITXPOWER"), QString::number(ui->comboBoxWifiTxPower->currentIndex()));
    setConfigurationControlsEnabled(true);
}

void MainWindow::on_pushButtonSetWifiGain_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    writeSetting(QStringLiteral("SETWIFIGAIN"), QString::number(ui->comboBoxWifiGain->currentIndex()));
    setConfigurationControlsEnabled(true);
}

void MainWindow::writeSetting(const QString &key, const QString &value)
{
    // An unknown key ends here, before the cursor or status text is touched, and without a
    // message.
    const WriteCommand *command = findWriteCommand(key);
    if (!command)
        return;

    QApplication::setOverrideCursor(Qt::WaitCursor);
    statusTextLabel->setText(QString::fromUtf8(command->statusText));
    QCoreApplication::processEvents();

    // An accepted protocol change has moved the port to its line setting by now.
    const WriteStatus status = session.writeSetting(key, value);

    const QString title = QStringLiteral("Veltrana Configtool");
    // Restored before the message box opens, which would otherwise wait for the user under a wait
    // cursor.
    QApplication::restoreOverrideCursor();
    switch (status) {
    case WriteStatus::Refused:
        QMessageBox::critical(this, title,
                              QStringLiteral("Wert konnte nicht gesetzt werden! VALUE_NOT_VALID"));
        break;
    case WriteStatus::Accepted:
        QMessageBox::information(this, title, QStringLiteral("Einstellung wurde erfolgreich gesetzt."));
        break;
    case WriteStatus::NoReply:
        QMessageBox::critical(this, title,
                              QStringLiteral("Wert konnte nicht gesetzt werden! NO REPLY/TIMEOUT"));
        break;
    }
    statusTextLabel->setText(QString());
}
