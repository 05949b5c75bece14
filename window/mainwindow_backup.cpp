#include "mainwindow.h"

#include "flashjob/flashjournal.h"
#include "flashjob/settingsbackup.h"
#include "flashjob/writeback.h"
#include "guidedupdatedialog.h"
#include "link/gasports.h"
#include "restoredialog.h"
#include "settings/readtable.h"
#include "ui_mainwindow.h"
#include "windowtexts.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>

using WindowTexts::messageTitle;

void MainWindow::on_actionFirmware_Update_mit_Sicherung_triggered()
{
    const QString port = chosenPortName(portList, ui->C_Port->currentText());
    // The flash job opens the port itself.
    if (ui->C_Verbinden->text() == WindowTexts::disconnectCaption)
        on_C_Verbinden_clicked();

    GuidedUpdateDialog dialog(port, this);
    dialog.exec();
}

void MainWindow::on_actionEinstellungen_sichern_triggered()
{
    if (!session.isOpen())
        return;
    QMap<QString, QString> values;
    QString error;
    const QString port = session.port().portName();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    setConfigurationControlsEnabled(false);
    statusTextLabel->setText(QStringLiteral("Lese Einstellungen für die Sicherung..."));
    QCoreApplication::processEvents();
    const bool read = writeback::readValues(session, &values, &error);
    statusTextLabel->setText(QString());
    setConfigurationControlsEnabled(true);
    QApplication::restoreOverrideCursor();
    showReadValues(values);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonObject object;
    if (!read || !settingsbackup::objectFor(port, connectedSerial, session.version().shownVersion,
                                            variantName(session.variant()), session.lineSetting(), values,
                                            now, &object, &error)) {
        QMessageBox::critical(this, messageTitle, error + QStringLiteral(" Nichts gesichert."));
        return;
    }
    // The command line's folder and name; the folder is made (private) if it is not there yet.
    settingsbackup::checkWritable(QString(), 1, &error);
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Einstellungen sichern"),
                                     settingsbackup::pathFor(QString(), connectedSerial, port, now),
                                     QStringLiteral("Sicherung (*.json);;Alle Dateien (*)"));
    if (path.isEmpty())
        return;
    if (!settingsbackup::write(path, object, &error)) {
        QMessageBox::critical(this, messageTitle, error);
        return;
    }
    QMessageBox::information(
        this, messageTitle,
        QStringLiteral("Einstellungen gesichert: %1").arg(QDir::toNativeSeparators(path)));
}

void MainWindow::on_actionEinstellungen_wiederherstellen_triggered()
{
    if (!session.isOpen())
        return;
    RestoreDialog dialog(session, connectedSerial, this);
    dialog.exec();
    showReadValues(dialog.deviceValues());
}

// Values read by a backup or a restore also go into the form's controls.
void MainWindow::showReadValues(const QMap<QString, QString> &values)
{
    for (int row = 0; row < readRowCount; ++row) {
        const QString name = QString::fromLatin1(readRows[row].name);
        if (values.contains(name))
            showReadValue(row, values.value(name));
    }
}

// A silent device whose adapter has a pending backup most likely waits in its bootloader after an
// interrupted update: offer the update that brings its settings back.
void MainWindow::offerGuidedUpdateIfPending(const QString &portName)
{
    QString serial;
    for (const PortEntry &entry : portList) {
        if (entry.portName == portName)
            serial = entry.serialNumber;
    }
    const std::optional<JournalEntry> pending = FlashJournal().pending(serial);
    if (serial.isEmpty() || !pending)
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, messageTitle,
        QStringLiteral("Das Gerät wartet wahrscheinlich nach einem unterbrochenen Update im Bootloader. "
                       "Seine Einstellungen von davor sind gesichert (%1).\n\n"
                       "Jetzt „Firmware-Update mit Sicherung…“ starten? Danach kommen die Einstellungen "
                       "zurück.")
            .arg(QDir::toNativeSeparators(pending->backup)),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes)
        on_actionFirmware_Update_mit_Sicherung_triggered();
}
