#include "app/mainwindow.h"

#include "link/commandlink.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QLabel>
#include <QMessageBox>
#include <QThread>

#include <iterator>

namespace {

constexpr int readWriteTimeoutMs = 2000;
constexpr int readFirstReplyTimeoutMs = 3000;
constexpr int attemptsPerRow = 3;
constexpr unsigned long pauseAfterRowMs = 1000;

// Puts one value line into its control; the conversions are the C-locale ones of QString.
using ApplyValue = void (*)(Ui_MainWindow *ui, const QString &value);

struct ReadRow
{
    const char *frame;
    const char *statusText;
    ApplyValue apply;
    bool radio; // rows a basic device has no use for
};

const ReadRow readRows[] = {
    {"/?!METERPROTOCOL!", "Lese Protokoll...",
     [](Ui_MainWindow *ui, const QString &value) { ui->comboBoxProtokoll->setCurrentIndex(value.toInt()); },
     false},
    {"/?!300IMP!", "Lese 3.0.0 Impulse...",
     [](Ui_MainWindow *ui, const QString &value) { ui->comboBoxBezugImpulse->setCurrentText(value); }, false},
    {"/?!300CNT!", "Lese 3.0.0 Zählerstand...",
     [](Ui_MainWindow *ui, const QString &value) {
         ui->doubleSpinBoxBezugZaehlerstand->setValue(value.toDouble());
     },
     false},
    {"/?!170POW!", "Lese 1.7.0 m3/h...",
     [](Ui_MainWindow *ui, const QString &value) {
         ui->doubleSpinBoxBezugWirkleistung->setValue(value.toDouble());
     },
     false},
    {"/?!DEVADDR!", "Lese Geräteadresse...",
     [](Ui_MainWindow *ui, const QString &value) {
         ui->spinBoxDeviceAddress->setValue(static_cast<int>(value.toUInt()));
     },
     true},
    // The device counts channels from 1; the unsigned subtraction turns channel 0 into index -1.
    {"/?!WIFICHANNEL!", "Lese Funk Kanal...",
     [](Ui_MainWindow *ui, const QString &value) {
         ui->comboBoxWifiChannel->setCurrentIndex(static_cast<int>(value.toUInt() - 1u));
     },
     true},
    {"/?!WIFITXPOWER!", "Lese Funk Sendeleistung...",
     [](Ui_MainWindow *ui, const QString &value) {
         ui->comboBoxWifiTxPower->setCurrentIndex(static_cast<int>(value.toUInt()));
     },
     true},
    {"/?!WIFIGAIN!", "Lese Funk Gain...",
     [](Ui_MainWindow *ui, const QString &value) {
         ui->comboBoxWifiGain->setCurrentIndex(static_cast<int>(value.toUInt()));
     },
     true},
};

constexpr int impulseRow = 1;

} // namespace

void MainWindow::on_pushButtonReadSettings_clicked()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    setConfigurationControlsEnabled(false);

    const bool basicVariant = !variantW && !variantWS;
    bool failed = false;

    for (int index = 0; index < int(std::size(readRows)) && !failed; ++index) {
        const ReadRow &row = readRows[index];
        if (variantWS && index == impulseRow)
            continue;
        // A basic device gets no radio reads at all: an unread reply would stay in the port and be taken by
        // the next exchange as its own answer (a write the device never answered would look accepted).
        if (basicVariant && row.radio)
            continue;

        const QString statusText = QString::fromUtf8(row.statusText);
        ExchangeHooks hooks;
        hooks.afterWrite = [this, &statusText] {
            statusTextLabel->setText(statusText);
            QCoreApplication::processEvents();
        };
        hooks.dataAvailable = [] { qDebug() << "DATA AVAILABLE!"; };
        hooks.received = [] { qDebug() << "RECEIVED!"; };

        // A late copy of the row before must not become this row's value.
        commandlink::discardInput(serialPort);
        ExchangeResult result;
        for (int attemptsLeft = attemptsPerRow; attemptsLeft > 0 && !result.complete; --attemptsLeft) {
            result = commandlink::sendCommand(serialPort, QByteArray(row.frame), readWriteTimeoutMs,
                                              readFirstReplyTimeoutMs, CompletionTest::Value, hooks);
        }

        if (!result.complete) {
            failed = true;
            QMessageBox::critical(
                this, QStringLiteral("Veltrana Configtool"),
                QStringLiteral("Fehler! Einstellungen konnten nicht erfolgreich gelesen werden!"));
            statusTextLabel->setText(QString());
            break;
        }

        row.apply(ui, result.line);
        QCoreApplication::processEvents();
        QThread::msleep(pauseAfterRowMs);
    }

    if (!failed)
        statusTextLabel->setText(QString());

    QApplication::restoreOverrideCursor();
    setConfigurationControlsEnabled(true);
}
