/*
 * Connects and disconnects the device from one button and adapts the window to the variant found.
 * Connecting opens the chosen port and tries the line settings in turn until the version query is
 * answered. The reply line sets the variant flags, which decide whether the impulse and radio
 * widgets are shown. The port and the flags are members, so the settings readout works with them
 * afterwards.
 */
#include "app/mainwindow.h"

#include "link/commandlink.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>

namespace {

const QString messageTitle = QStringLiteral("Veltrana Configtool");
const QString connectCaption = QStringLiteral("Verbinden");
const QString disconnectCaption = QStringLiteral("Verbindung trennen");

constexpr int identifyWriteTimeoutMs = 1000;
constexpr int identifyFirstReplyTimeoutMs = 1500;
constexpr int lineSettingCount = 3;

} // namespace

// The caption is the connection state: a path that connects or disconnects must set it too, or the
// next click takes the wrong branch.
void MainWindow::on_C_Verbinden_clicked()
{
    if (ui->C_Verbinden->text() == connectCaption)
        connectDevice();
    else
        disconnectDevice();
}

void MainWindow::connectDevice()
{
    // A later match wins, so "COM10 - ..." picks COM10 over COM1.
    QString portName;
    const QString currentText = ui->C_Port->currentText();
    for (const PortEntry &entry : qAsConst(portList)) {
        if (currentText.contains(entry.portName, Qt::CaseSensitive))
            portName = entry.portName;
    }
    // Returning here leaves the port, the caption and the controls as they were.
    if (portName.isEmpty()) {
        QMessageBox::information(this, messageTitle, QStringLiteral("Bitte wählen Sie einen COM-Port."));
        return;
    }

    if (serialPort.isOpen())
        serialPort.close();
    // Both failure returns below undo this; after a successful connection disconnectDevice() does.
    setConnectionControlsEnabled(false);

    // Must stay equal to line setting 0: the probe loop applies a setting only from index 1 on and
    // relies on these values for its first try.
    serialPort.setBaudRate(300, QSerialPort::AllDirections);
    serialPort.setPortName(portName);
    serialPort.setDataBits(QSerialPort::Data7);
    serialPort.setStopBits(QSerialPort::OneStop);
    serialPort.setParity(QSerialPort::EvenParity);
    serialPort.setFlowControl(QSerialPort::NoFlowControl);
    if (!serialPort.open(QIODevice::ReadWrite)) {
        QMessageBox::critical(this, messageTitle,
                              QStringLiteral("COM-Port konnte nicht geöffnet werden. ") +
                                  serialPort.errorString());
        setConnectionControlsEnabled(true);
        return;
    }

    ui->C_Verbinden->setText(disconnectCaption);
    QApplication::setOverrideCursor(Qt::WaitCursor);

    // A device that answers only at setting 1 gets two probes: the first stays incomplete, setting
    // 1 is applied, the second completes and ends the loop before setting 2. The port keeps the
    // setting that worked.
    ExchangeResult identified;
    for (int lineSetting = 0; lineSetting < lineSettingCount && !identified.complete; ++lineSetting) {
        if (lineSetting > 0)
            commandlink::applyLineSetting(serialPort, lineSetting);
        // Each probe is a command of its own: nothing heard before it counts as its answer.
        commandlink::discardInput(serialPort);
        identified =
            commandlink::sendCommand(serialPort, QByteArrayLiteral("/?!VERSION"), identifyWriteTimeoutMs,
                                     identifyFirstReplyTimeoutMs, CompletionTest::Identify);
    }

    if (!identified.complete) {
        serialPort.close();
        // Each override cursor needs exactly one restore; done before the box, so that it does not
        // show the wait cursor.
        QApplication::restoreOverrideCursor();
        QMessageBox::critical(this, messageTitle, QStringLiteral("Keine Verbindung zur Veltrana!"));
        setConnectionControlsEnabled(true);
        ui->C_Verbinden->setText(connectCaption);
        ui->groupBoxKonfiguration->setEnabled(false);
        return;
    }

    ui->C_Verbinden->setIcon(QIcon(QStringLiteral(":/Connect.ico")));
    QWidget *const setButtons[] = {ui->pushButtonSetDeviceAddress, ui->pushButtonSetWifiChannel,
                                   ui->pushButtonSetWifiTxPower,   ui->pushButtonSetWifiGain,
                                   ui->pushButtonSetBezugImpulse,  ui->pushButtonSetBezugZaehlerstand,
                                   ui->pushButtonSetProtokoll};
    // Disabled one by one because enabling the group box next would otherwise make them usable; Qt
    // keeps an explicitly disabled child disabled.
    for (QWidget *button : setButtons)
        button->setEnabled(false);
    ui->groupBoxKonfiguration->setEnabled(true);
    connectionLabel->setText(QStringLiteral("verbunden mit ") + portName);
    QApplication::restoreOverrideCursor();
    // Has to run before applyVariantVisibility(), which reads the flags set here.
    evaluateVersionLine(identified.line);
    applyVariantVisibility();
}

void MainWindow::disconnectDevice()
{
    if (serialPort.isOpen())
        serialPort.close();
    ui->C_Verbinden->setIcon(QIcon(QStringLiteral(":/Disconnect.ico")));
    ui->pushButtonSetBezugImpulse->setEnabled(false);
    ui->pushButtonSetBezugZaehlerstand->setEnabled(false);
    ui->pushButtonSetProtokoll->setEnabled(false);
    connectionLabel->setText(QStringLiteral("nicht verbunden"));
    ui->C_Verbinden->setText(connectCaption);
    ui->groupBoxKonfiguration->setEnabled(false);
    setConnectionControlsEnabled(true);
    // The variant flags are not reset on disconnecting, so the visibility still follows the device
    // identified last.
    applyVariantVisibility();
}

// "WS" is tested and removed before "W", which it contains. "1.2WS" sets variantWS and shows
// "1.2"; removing "W" first would leave "1.2S". At most one flag ends up set.
void MainWindow::evaluateVersionLine(const QString &versionLine)
{
    variantW = false;
    variantWS = false;
    if (versionLine.contains(QLatin1String("WS")))
        variantWS = true;
    else if (versionLine.contains(QLatin1Char('W')))
        variantW = true;

    QString shown = versionLine;
    shown.remove(QStringLiteral("WS"));
    shown.remove(QLatin1Char('W'));
    ui->lineEditFirmware->setText(shown);
}

// Variant WS hides the impulse widgets and shows the radio ones, W shows both groups, and a device
// with neither flag shows only the impulse widgets.
void MainWindow::applyVariantVisibility()
{
    const bool impulseVisible = !variantWS;
    QWidget *const impulseWidgets[] = {ui->labelBezugImpulse, ui->comboBoxBezugImpulse,
                                       ui->pushButtonSetBezugImpulse, ui->pushButtonSetBezugZaehlerstand};
    for (QWidget *widget : impulseWidgets)
        widget->setVisible(impulseVisible);

    const bool radioVisible = variantW || variantWS;
    QWidget *const radioWidgets[] = {ui->labelFunkeinstellungen,
                                     ui->labelDeviceAddress,
                                     ui->labelWifiChannel,
                                     ui->labelWifiTxPower,
                                     ui->labelWifiGain,
                                     ui->comboBoxWifiChannel,
                                     ui->comboBoxWifiTxPower,
                                     ui->comboBoxWifiGain,
                                     ui->spinBoxDeviceAddress,
                                     ui->pushButtonSetDeviceAddress,
                                     ui->pushButtonSetWifiChannel,
                                     ui->pushButtonSetWifiTxPower,
                                     ui->pushButtonSetWifiGain};
    for (QWidget *widget : radioWidgets)
        widget->setVisible(radioVisible);
}
