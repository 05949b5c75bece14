/*
 * Saves the connected device's settings to a file, starts the restore and the guided update, and
 * brings up updates that were left unfinished. A backup reads the values over the open session,
 * shows them in the form, turns them into a JSON object and writes that to the path the user
 * picks. connectDevice calls offerPendingUpdate once identification has failed or succeeded; it
 * looks for a journal entry under the adapter's serial number and leads on to the update, the
 * restore or the discarding of the entry. The restore needs the session open, while the guided
 * update needs the port free.
 */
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
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

using WindowTexts::messageTitle;

// The button's caption tells whether a connection is open. on_C_Verbinden_clicked is a toggle, so
// calling it without the caption check would open a connection when there is none, instead of
// freeing the port.
void MainWindow::on_actionFirmware_Update_mit_Sicherung_triggered()
{
    const QString port = chosenPortName(portList, ui->C_Port->currentText());
    // The flash job opens the port itself.
    if (ui->C_Verbinden->text() == WindowTexts::disconnectCaption)
        on_C_Verbinden_clicked();

    GuidedUpdateDialog dialog(port, this);
    dialog.exec();
}

// Nothing is written until the values are read, the JSON object is built and the chosen path has
// passed the journal check; each earlier return leaves the disk's backups as they were.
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
    // Lets the status text and the locked controls paint before the read, which holds up the event
    // loop until it returns. The controls are disabled first, so clicks handled here do not reach
    // them.
    QCoreApplication::processEvents();
    const bool read = writeback::readValues(session, &values, &error);
    statusTextLabel->setText(QString());
    setConfigurationControlsEnabled(true);
    QApplication::restoreOverrideCursor();
    // Runs even when the read failed: names missing from the map leave their controls unchanged.
    showReadValues(values);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonObject object;
    // After a failed read objectFor is skipped, so error still holds the read's message; otherwise
    // it holds the one from objectFor.
    if (!read || !settingsbackup::objectFor(port, connectedSerial, session.version().shownVersion,
                                            variantName(session.variant()), session.lineSetting(), values,
                                            now, &object, &error)) {
        QMessageBox::critical(this, messageTitle, error + QStringLiteral(" Nichts gesichert."));
        return;
    }
    // The command line's folder and name; the folder is made (private) if it is not there yet.
    settingsbackup::checkWritable(QString(), 1, &error);
    // The path is only a suggestion, and the user can pick an existing file, so the journal is
    // checked against the path that comes back. Cancelling gives an empty path and ends the backup
    // without a message.
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Einstellungen sichern"),
                                     settingsbackup::pathFor(QString(), connectedSerial, port, now),
                                     QStringLiteral("Sicherung (*.json);;Alle Dateien (*)"));
    if (path.isEmpty())
        return;
    // The settings from before an interrupted update live only there until they are back on the device.
    for (const JournalEntry &entry : FlashJournal().entries()) {
        // Both paths are made absolute, so a relative path in the journal still matches the
        // dialog's. Entries no longer pending do not protect their backup file.
        if (entry.pending &&
            QFileInfo(entry.backup).absoluteFilePath() == QFileInfo(path).absoluteFilePath()) {
            QMessageBox::critical(
                this, messageTitle,
                QStringLiteral("%1 hält die Einstellungen von vor einem unterbrochenen Update und wird nicht "
                               "ersetzt. Nichts gesichert; bitte einen anderen Dateinamen wählen.")
                    .arg(QDir::toNativeSeparators(path)));
            return;
        }
    }
    if (!settingsbackup::write(path, object, &error)) {
        QMessageBox::critical(this, messageTitle, error);
        return;
    }
    QMessageBox::information(
        this, messageTitle,
        QStringLiteral("Einstellungen gesichert: %1").arg(QDir::toNativeSeparators(path)));
}

// The dialog's result code is not looked at: the form takes over whatever device values the dialog
// holds at the end, also after a cancel.
void MainWindow::on_actionEinstellungen_wiederherstellen_triggered()
{
    if (!session.isOpen())
        return;
    RestoreDialog dialog(session, connectedSerial, this);
    // Values as the form's lists name them; the channel list starts at channel 1.
    const auto names = [](const QComboBox *box) {
        // The texts keep the order of the box, because an item's position is what ties it to a
        // device value.
        QStringList items;
        for (int i = 0; i < box->count(); ++i)
            items << box->itemText(i);
        return items;
    };
    dialog.setValueNames(QStringLiteral("channel"), names(ui->comboBoxWifiChannel), 1);
    dialog.setValueNames(QStringLiteral("tx_power"), names(ui->comboBoxWifiTxPower), 0);
    dialog.setValueNames(QStringLiteral("rx_gain"), names(ui->comboBoxWifiGain), 0);
    dialog.exec();
    showReadValues(dialog.deviceValues());
}

// Values read by a backup or a restore also go into the form's controls.
void MainWindow::showReadValues(const QMap<QString, QString> &values)
{
    for (int row = 0; row < readRowCount; ++row) {
        const QString name = QString::fromLatin1(readRows[row].name);
        // Without this check a missing name would reach the form as an empty string, which is what
        // value() returns for an unknown key.
        if (values.contains(name))
            showReadValue(row, values.value(name));
    }
}

// An adapter with a pending entry: after an interrupted update the device's settings from before live only
// in its backup. One box says so and offers what finishes it: a silent device most likely waits in its
// bootloader (another update), one that answers has a firmware (the restore); or it is left for later, or
// the entry is discarded after a question (the backup file stays).
void MainWindow::offerPendingUpdate(const QString &portName, bool deviceAnswers)
{
    // Looked up from the port list, since connectedSerial does not help with a silent device:
    // connectDevice gets here before showAdapterSerial has set it.
    QString serial;
    for (const PortEntry &entry : portList) {
        if (entry.portName == portName)
            serial = entry.serialNumber;
    }
    // The journal is searched by serial number, so an adapter without one gets no offer. The entry
    // is held by value and outlives the temporary FlashJournal while the boxes are open.
    const std::optional<JournalEntry> pending =
        serial.isEmpty() ? std::nullopt : FlashJournal().pending(serial);
    if (!pending)
        return;
    if (!pending->damage.isEmpty()) {
        // A journal file that cannot be read could hide any device's backup: nothing is flashed or
        // restored on this adapter until the user discards it.
        QMessageBox box(
            QMessageBox::Warning, messageTitle,
            QStringLiteral("Die Vormerkung eines Updates für diesen Adapter (%1) ist nicht lesbar: "
                           "%2 (%3).\n\nBis sie verworfen wird, wird dieses Gerät weder aktualisiert "
                           "noch werden Einstellungen wiederhergestellt.")
                .arg(serial, QDir::toNativeSeparators(pending->file), pending->damage),
            QMessageBox::NoButton, this);
        QPushButton *discard =
            box.addButton(QStringLiteral("Vormerkung verwerfen…"), QMessageBox::DestructiveRole);
        QPushButton *later = box.addButton(QStringLiteral("Später"), QMessageBox::RejectRole);
        // Enter and Escape both postpone, so an unreadable entry is dropped only by a deliberate
        // click and the question that follows.
        box.setDefaultButton(later);
        box.setEscapeButton(later);
        box.exec();
        if (box.clickedButton() == discard)
            discardPendingUpdate(serial, *pending);
        return;
    }
    // The three values go into one arg() call, which replaces all places in a single pass; in
    // chained calls a "%2" inside a file path would be taken for a placeholder.
    QString text = QStringLiteral("Ein Update dieses Geräts (Adapter %1) wurde nicht abgeschlossen. Seine "
                                  "Einstellungen von davor (Firmware %2) sind gesichert in %3.\n\n")
                       .arg(serial, pending->firmwareBefore, QDir::toNativeSeparators(pending->backup));
    text +=
        deviceAnswers
            ? QStringLiteral("Das Gerät antwortet mit Firmware %1. „Einstellungen wiederherstellen…“ zeigt, "
                             "was von der Sicherung abweicht, und schreibt es zurück.")
                  .arg(session.version().shownVersion)
            : QStringLiteral("Das Gerät antwortet nicht: es wartet wahrscheinlich im Bootloader. „Update "
                             "fortsetzen…“ flasht es erneut; danach kommen seine Einstellungen zurück.");
    QMessageBox box(QMessageBox::Question, messageTitle, text, QMessageBox::NoButton, this);
    QPushButton *finish = box.addButton(deviceAnswers ? QStringLiteral("Einstellungen wiederherstellen…")
                                                      : QStringLiteral("Update fortsetzen…"),
                                        QMessageBox::AcceptRole);
    QPushButton *discard =
        box.addButton(QStringLiteral("Vormerkung verwerfen…"), QMessageBox::DestructiveRole);
    QPushButton *later = box.addButton(QStringLiteral("Später"), QMessageBox::RejectRole);
    // Unlike in the box for an unreadable entry, Enter goes on with the update or the restore;
    // Escape still postpones.
    box.setDefaultButton(finish);
    box.setEscapeButton(later);
    box.exec();
    // Both slots find the state they need: with an answering device the session is open, and after
    // a failed identification connectDevice has already set the caption back, so the update slot
    // does not toggle the connection.
    if (box.clickedButton() == finish) {
        if (deviceAnswers)
            on_actionEinstellungen_wiederherstellen_triggered();
        else
            on_actionFirmware_Update_mit_Sicherung_triggered();
    } else if (box.clickedButton() == discard) {
        discardPendingUpdate(serial, *pending);
    }
}

// Asks once more, with No as the default, and then removes the journal entry. The wording depends
// on damage, because an unreadable entry cannot name its backup with certainty.
void MainWindow::discardPendingUpdate(const QString &serial, const JournalEntry &pending)
{
    const QString question =
        pending.damage.isEmpty()
            ? QStringLiteral("Die Vormerkung wirklich verwerfen? Die Einstellungen von vor dem Update kommen "
                             "dann nicht mehr von selbst zurück. Die Sicherung bleibt als Datei erhalten: %1")
                  .arg(QDir::toNativeSeparators(pending.backup))
            : QStringLiteral(
                  "Die unlesbare Vormerkung wirklich verwerfen? Eine Sicherung, die sie vielleicht "
                  "nannte, kommt dann nicht mehr von selbst zurück; Sicherungen bleiben als Dateien "
                  "erhalten.");
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, messageTitle, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    QString error;
    if (!FlashJournal().discard(serial, &error))
        QMessageBox::critical(this, messageTitle, error);
}
