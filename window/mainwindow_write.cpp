#include "mainwindow.h"

#include "accessibility.h"
#include "settings/writetable.h"
#include "ui_mainwindow.h"
#include "windowtexts.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

void MainWindow::on_pushButtonSetProtokoll_clicked()
{
    applySetting(QStringLiteral("METERPROTOCOL"),
                 [this] { return QString::number(ui->comboBoxProtokoll->currentIndex()); });
}

void MainWindow::on_pushButtonSetBezugImpulse_clicked()
{
    applySetting(QStringLiteral("300IMP"), [this] { return ui->comboBoxBezugImpulse->currentText(); });
}

void MainWindow::on_pushButtonSetBezugZaehlerstand_clicked()
{
    applySetting(QStringLiteral("300CNT"),
                 [this] { return QString::number(ui->doubleSpinBoxBezugZaehlerstand->value(), 'f', 4); });
}

void MainWindow::on_pushButtonSetDeviceAddress_clicked()
{
    applySetting(QStringLiteral("SETDEVADDR"),
                 [this] { return QString::number(ui->spinBoxDeviceAddress->value()); });
}

void MainWindow::on_pushButtonSetWifiChannel_clicked()
{
    // The device counts channels from 1.
    applySetting(QStringLiteral("SETWIFICHANNEL"),
                 [this] { return QString::number(ui->comboBoxWifiChannel->currentIndex() + 1); });
}

void MainWindow::on_pushButtonSetWifiTxPower_clicked()
{
    applySetting(QStringLiteral("SETWIFITXPOWER"),
                 [this] { return QString::number(ui->comboBoxWifiTxPower->currentIndex()); });
}

void MainWindow::on_pushButtonSetWifiGain_clicked()
{
    applySetting(QStringLiteral("SETWIFIGAIN"),
                 [this] { return QString::number(ui->comboBoxWifiGain->currentIndex()); });
}

// The value is read after the event pass that shows the disabled controls, as each button always did.
void MainWindow::applySetting(const QString &key, const std::function<QString()> &value)
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    writeSetting(key, value());
    setConfigurationControlsEnabled(true);
}

void MainWindow::writeSetting(const QString &key, const QString &value)
{
    const WriteCommand *command = findWriteCommand(key);
    if (!command)
        return;

    QApplication::setOverrideCursor(Qt::WaitCursor);
    statusTextLabel->setText(QString::fromUtf8(command->statusText));
    QCoreApplication::processEvents();

    // An accepted protocol change has moved the port to its line setting by now.
    const WriteStatus status = session.writeSetting(key, value);

    const QString &title = WindowTexts::messageTitle;
    QApplication::restoreOverrideCursor();
    QString outcome;
    switch (status) {
    case WriteStatus::Refused:
        outcome = QStringLiteral("Wert konnte nicht gesetzt werden! VALUE_NOT_VALID");
        QMessageBox::critical(this, title, outcome);
        break;
    case WriteStatus::Accepted:
        outcome = QStringLiteral("Einstellung wurde erfolgreich gesetzt.");
        QMessageBox::information(this, title, outcome);
        break;
    case WriteStatus::NoReply:
        outcome = QStringLiteral("Wert konnte nicht gesetzt werden! NO REPLY/TIMEOUT");
        QMessageBox::critical(this, title, outcome);
        break;
    case WriteStatus::UnknownKey:
        // Not reached: the window's keys come from the same write table, checked above.
        break;
    }
    statusTextLabel->setText(QString());
    // The box has gone by now; the status bar keeps the outcome for the screen reader.
    Accessibility::tellOutcome(statusTextLabel, outcome);
}
