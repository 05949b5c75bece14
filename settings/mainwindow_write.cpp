#include "app/mainwindow.h"

#include "link/commandlink.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

#include <iterator>

namespace {

constexpr int writeWriteTimeoutMs = 2000;
constexpr int writeFirstReplyTimeoutMs = 3000;
constexpr int writeAttempts = 3;

const QString protocolKey = QStringLiteral("METERPROTOCOL");

struct WriteCommand
{
    const char *key;
    const char *prefix;
    const char *statusText;
};

const WriteCommand writeCommands[] = {
    {"METERPROTOCOL", "/?!SETMETERPROTOCOL!", "Schreibe Protokoll..."},
    {"300IMP", "/?!SET300IMP!", "Schreibe 3.0.0 Impulse..."},
    {"300CNT", "/?!SET300CNT!", "Schreibe 3.0.0 Zählerstand..."},
    {"SETDEVADDR", "/?!SETDEVADDR!", "Schreibe Geräteadresse..."},
    {"SETWIFICHANNEL", "/?!SETWIFICHANNEL!", "Schreibe Funk Kanal..."},
    {"SETWIFITXPOWER", "/?!SETWIFITXPOWER!", "Schreibe Funk Sendeleistung..."},
    {"SETWIFIGAIN", "/?!SETWIFIGAIN!", "Schreibe Funk Gain..."},
};

const WriteCommand *findWriteCommand(const QString &key)
{
    for (const WriteCommand &command : writeCommands) {
        if (key == QLatin1String(command.key))
            return &command;
    }
    return nullptr;
}

} // namespace

void MainWindow::on_pushButtonSetProtokoll_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    writeSetting(QStringLiteral("METERPROTOCOL"), QString::number(ui->comboBoxProtokoll->currentIndex()));
    setConfigurationControlsEnabled(true);
}

void MainWindow::on_pushButtonSetBezugImpulse_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
    writeSetting(QStringLiteral("300IMP"), ui->comboBoxBezugImpulse->currentText());
    setConfigurationControlsEnabled(true);
}

void MainWindow::on_pushButtonSetBezugZaehlerstand_clicked()
{
    setConfigurationControlsEnabled(false);
    QCoreApplication::processEvents();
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
    const WriteCommand *command = findWriteCommand(key);
    if (!command)
        return;

    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QByteArray frame = QByteArray(command->prefix) + value.toLatin1();
    statusTextLabel->setText(QString::fromUtf8(command->statusText));
    QCoreApplication::processEvents();

    // An old "ACK\r\n" waiting in the port would pass for this write's acceptance.
    commandlink::discardInput(serialPort);
    ExchangeResult result;
    for (int attempt = 0; attempt < writeAttempts && !result.complete; ++attempt) {
        result = commandlink::sendCommand(serialPort, frame, writeWriteTimeoutMs, writeFirstReplyTimeoutMs,
                                          CompletionTest::Write);
    }

    const QString title = QStringLiteral("Veltrana Configtool");
    if (result.complete && result.outcome == WriteOutcome::Refused) {
        QApplication::restoreOverrideCursor();
        QMessageBox::critical(this, title,
                              QStringLiteral("Wert konnte nicht gesetzt werden! VALUE_NOT_VALID"));
    } else if (result.complete && result.outcome == WriteOutcome::Accepted) {
        if (key == protocolKey) {
            // The device now listens on the line setting of its new protocol.
            if (value == QLatin1String("0") || value == QLatin1String("1") || value == QLatin1String("2"))
                commandlink::applyLineSetting(serialPort, value.toInt());
        }
        QApplication::restoreOverrideCursor();
        QMessageBox::information(this, title, QStringLiteral("Einstellung wurde erfolgreich gesetzt."));
    } else {
        QApplication::restoreOverrideCursor();
        QMessageBox::critical(this, title,
                              QStringLiteral("Wert konnte nicht gesetzt werden! NO REPLY/TIMEOUT"));
    }
    statusTextLabel->setText(QString());
}
