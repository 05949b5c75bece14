/*
 * Opens and closes the connection to the device and keeps the form in step with it. The caption of
 * C_Verbinden holds the state: a click connects or disconnects depending on it. connectDevice
 * opens the chosen port, has the session identify the device, then fills in serial number,
 * firmware and variant before it looks for an unfinished update. The variant flags taken from the
 * version line decide which groups of controls are visible.
 */
#include "mainwindow.h"

#include "accessibility.h"
#include "link/gasports.h"
#include "ui_mainwindow.h"
#include "windowtexts.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>

using WindowTexts::connectCaption;
using WindowTexts::disconnectCaption;
using WindowTexts::messageTitle;

// Any code that changes the connection must also set the caption to one of the two constants, or
// the next click takes the wrong branch.
void MainWindow::on_C_Verbinden_clicked()
{
    if (ui->C_Verbinden->text() == connectCaption)
        connectDevice();
    else
        disconnectDevice();
}

void MainWindow::connectDevice()
{
    const QString portName = chosenPortName(portList, ui->C_Port->currentText());
    if (portName.isEmpty()) {
        QMessageBox::information(this, messageTitle, QStringLiteral("Bitte wählen Sie einen COM-Port."));
        return;
    }

    session.close();
    // Locks refresh and port choice for the whole connection: both failure paths below unlock them
    // again, and after a success disconnectDevice does.
    setConnectionControlsEnabled(false);
    if (!session.openPort(portName)) {
        QMessageBox::critical(this, messageTitle,
                              QStringLiteral("COM-Port konnte nicht geöffnet werden. ") +
                                  session.errorString());
        setConnectionControlsEnabled(true);
        return;
    }

    ui->C_Verbinden->setText(disconnectCaption);
    QApplication::setOverrideCursor(Qt::WaitCursor);

    // Closes the port again when no line setting answers.
    const IdentifyResult identified = session.identify();
    if (!identified.complete) {
        // Override cursors stack, so each way out restores exactly once, and before a box opens,
        // which would otherwise show the wait cursor.
        QApplication::restoreOverrideCursor();
        QMessageBox::critical(this, messageTitle, QStringLiteral("Keine Verbindung zur Veltrana!"));
        setConnectionControlsEnabled(true);
        ui->C_Verbinden->setText(connectCaption);
        ui->groupBoxKonfiguration->setEnabled(false);
        // Must follow the caption reset above: the update slot it may call reads the caption and
        // would take the device for connected.
        offerPendingUpdate(portName, false);
        return;
    }

    ui->C_Verbinden->setIcon(QIcon(QStringLiteral(":/Connect.ico")));
    // These stay off although the group box is enabled next; setConfigurationControlsEnabled(true)
    // turns them on, for instance after a backup has read the values.
    QWidget *const setButtons[] = {ui->pushButtonSetDeviceAddress, ui->pushButtonSetWifiChannel,
                                   ui->pushButtonSetWifiTxPower,   ui->pushButtonSetWifiGain,
                                   ui->pushButtonSetBezugImpulse,  ui->pushButtonSetBezugZaehlerstand,
                                   ui->pushButtonSetProtokoll};
    for (QWidget *button : setButtons)
        button->setEnabled(false);
    ui->groupBoxKonfiguration->setEnabled(true);
    // The last session's outcome is no news for this one.
    Accessibility::tellOutcome(statusTextLabel, QString());
    connectionLabel->setText(QStringLiteral("verbunden mit ") + portName);
    showAdapterSerial(portName);
    QApplication::restoreOverrideCursor();
    // Sets the variant flags that applyVariantVisibility reads, so the two calls cannot be
    // swapped.
    evaluateVersionLine(identified.version.versionLine);
    applyVariantVisibility();
    // Comes last because it can open the restore dialog, which uses the open session and the
    // serial number set above.
    offerPendingUpdate(portName, true);
}

void MainWindow::disconnectDevice()
{
    session.close();
    ui->C_Verbinden->setIcon(QIcon(QStringLiteral(":/Disconnect.ico")));
    ui->pushButtonSetBezugImpulse->setEnabled(false);
    ui->pushButtonSetBezugZaehlerstand->setEnabled(false);
    ui->pushButtonSetProtokoll->setEnabled(false);
    Accessibility::tellOutcome(statusTextLabel, QString());
    connectionLabel->setText(QStringLiteral("nicht verbunden"));
    // An empty port name clears the serial number and disables the backup and restore actions.
    showAdapterSerial(QString());
    ui->C_Verbinden->setText(connectCaption);
    ui->groupBoxKonfiguration->setEnabled(false);
    setConnectionControlsEnabled(true);
    applyVariantVisibility();
}

// At most one flag ends up true; a device that is neither W nor WS leaves both false.
void MainWindow::evaluateVersionLine(const QString &versionLine)
{
    const VersionInfo version = parseVersionLine(versionLine);
    variantW = version.variant == DeviceVariant::W;
    variantWS = version.variant == DeviceVariant::WS;
    ui->lineEditFirmware->setText(version.shownVersion);
}

// For WS the impulse controls are hidden and the radio controls shown; for W both groups are
// shown; with both flags false only the impulse controls remain.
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

// Empty while not connected; the backups and the journal know a device by this number.
void MainWindow::showAdapterSerial(const QString &portName)
{
    QString serial;
    for (const PortEntry &entry : portList) {
        if (!portName.isEmpty() && entry.portName == portName)
            serial = entry.serialNumber;
    }
    connectedSerial = serial;
    ui->labelAdapterSerial->setText(serial.isEmpty() ? QString()
                                                     : QStringLiteral("Adapter-Seriennummer: ") + serial);
    // These depend on the port name and not on the serial number, so an adapter without a number
    // can still be backed up and restored.
    ui->actionEinstellungen_sichern->setEnabled(!portName.isEmpty());
    ui->actionEinstellungen_wiederherstellen->setEnabled(!portName.isEmpty());
}
