/*
 * Lets the user pick a settings backup, shows where it differs from the device and writes the
 * checked rows back. The table is built from two states, the loaded backup and the values last
 * read from the device; when either changes, showDifferences rebuilds it and decides whether
 * writing is possible. A write sends the protocol last, stops at the first failure, then reads the
 * device again and reports what is left. If the backup belongs to an interrupted update, its
 * journal entry is closed once a fresh plan has nothing more to write.
 */
#include "restoredialog.h"

#include "accessibility.h"
#include "settinglabels.h"

#include "flashjob/flashjournal.h"
#include "flashjob/restoreplan.h"
#include "flashjob/writeback.h"
#include "link/devicesession.h"
#include "settings/settingkeys.h"
#include "settings/writetable.h"
#include "ui_restoredialog.h"
#include "windowtexts.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QTableWidgetItem>
#include <QTimer>
#include <QTreeWidgetItem>

#include <algorithm>

namespace {

const QString redStyle = QStringLiteral("color: rgb(190, 0, 0);");

QString localTime(const QDateTime &utc)
{
    return utc.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

} // namespace

RestoreDialog::RestoreDialog(DeviceSession &session, const QString &serial, QWidget *parent)
    : QDialog(parent), ui(new Ui_RestoreDialog), m_session(session), m_serial(serial),
      m_variant(session.variant())
{
    ui->setupUi(this);
    resize(680, 600);
    ui->tableDifferences->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui->treeBackups->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui->pushButtonWrite->setEnabled(false);
    connect(ui->treeBackups, &QTreeWidget::itemSelectionChanged, this, &RestoreDialog::onBackupChosen);
    // Has to come before listBackups, which marks this backup in the tree.
    if (const std::optional<JournalEntry> pending = FlashJournal().pending(serial))
        m_pendingBackup = pending->backup;
    listBackups();
    // The device is read once the dialog is up.
    QTimer::singleShot(0, this, [this] {
        // readDevice sets the flag itself, so a read that came first is not repeated. With the
        // dialog as its context, the timer does not fire after the dialog is gone.
        if (!m_deviceRead)
            readDevice();
    });
}

RestoreDialog::~RestoreDialog()
{
    delete ui;
}

void RestoreDialog::listBackups()
{
    QList<settingsbackup::Backup> backups = settingsbackup::list(settingsbackup::defaultFolder());
    // Newest first; backups with the same time keep the order in which they were listed.
    std::stable_sort(
        backups.begin(), backups.end(),
        [](const settingsbackup::Backup &a, const settingsbackup::Backup &b) { return a.saved > b.saved; });
    ui->treeBackups->clear();
    for (const settingsbackup::Backup &backup : backups) {
        // Without a serial number no backup can be matched to the device, so the tree stays empty
        // and only a file chosen by hand remains.
        if (m_serial.isEmpty() || backup.serial != m_serial)
            continue;
        QString time = localTime(backup.saved);
        // Compared as files and not as strings, so a differently written path to the same file
        // still matches.
        if (!m_pendingBackup.isEmpty() && QFileInfo(backup.path) == QFileInfo(m_pendingBackup))
            time += QStringLiteral(" (vor unterbrochenem Update)");
        auto *item =
            new QTreeWidgetItem({time, backup.firmware, backup.values.value(QStringLiteral("meter_reading")),
                                 QFileInfo(backup.path).fileName()});
        // The columns show only the file name; onBackupChosen loads from the full path kept here.
        item->setData(0, Qt::UserRole, backup.path);
        ui->treeBackups->addTopLevelItem(item);
    }
    if (ui->treeBackups->topLevelItemCount() == 0)
        Accessibility::showText(
            ui->labelSource,
            QStringLiteral("Keine Sicherung dieses Geräts gefunden. Mit „Andere Datei…“ lässt sich jede "
                           "Sicherung als Vorlage wählen."));
}

// Leaves m_now either with the values of a successful read or empty. The empty map is how
// showDifferences and the report after a write know that the device did not answer.
void RestoreDialog::readDevice()
{
    m_deviceRead = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    showMessage(QStringLiteral("Die Einstellungen des Geräts werden gelesen…"), false);
    // Shows the message and the cursor before the read blocks the window.
    QCoreApplication::processEvents();
    QMap<QString, QString> values;
    QString error;
    const bool read = writeback::readValues(m_session, &values, &error);
    QApplication::restoreOverrideCursor();
    if (!read) {
        m_now.clear();
        showMessage(QStringLiteral("Das Gerät antwortet nicht: ") + error, true);
        showDifferences();
        return;
    }
    m_now = values;
    // Cleared before showDifferences, which puts its notes only into an empty label.
    showMessage(QString(), false);
    showDifferences();
}

void RestoreDialog::onBackupChosen()
{
    const QList<QTreeWidgetItem *> chosen = ui->treeBackups->selectedItems();
    // Clearing the selection ends up here too, with nothing chosen; the loaded backup then stays.
    if (!chosen.isEmpty())
        load(chosen.first()->data(0, Qt::UserRole).toString());
}

void RestoreDialog::on_pushButtonOtherFile_clicked()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Sicherung öffnen"),
                                                      settingsbackup::defaultFolder(),
                                                      QStringLiteral("Sicherung (*.json);;Alle Dateien (*)"));
    if (path.isEmpty())
        return;
    // The tree must not go on marking a backup that is no longer the loaded one. It also lets the
    // same entry be picked again, since that is then a change of selection.
    ui->treeBackups->clearSelection();
    load(path);
}

bool RestoreDialog::load(const QString &path)
{
    settingsbackup::Backup backup;
    QString error;
    if (!settingsbackup::read(path, &backup, &error)) {
        // A failed read also gives up the backup loaded before, so the table does not offer values
        // from another file than the label names.
        m_loaded = false;
        Accessibility::showText(ui->labelSource, path);
        showMessage(error, true);
        showDifferences();
        return false;
    }
    m_backup = backup;
    m_loaded = true;
    // Check marks belong to the backup they were set for, so a newly loaded one starts from the
    // defaults. Reading the device again keeps them.
    m_choices.clear();
    QString source = QStringLiteral("%1 (Firmware %2, %3)")
                         .arg(QDir::toNativeSeparators(path), backup.firmware, localTime(backup.saved));
    if (!backup.serial.isEmpty() && backup.serial != m_serial)
        source +=
            QStringLiteral(" – Sicherung eines anderen Geräts (Adapter %1), als Vorlage").arg(backup.serial);
    Accessibility::showText(ui->labelSource, source);
    showMessage(QString(), false);
    showDifferences();
    return true;
}

void RestoreDialog::setValueNames(const QString &key, const QStringList &names, int first)
{
    m_valueNames.insert(key, {names, first});
}

QString RestoreDialog::shown(const QString &key, const QString &value) const
{
    bool number = false;
    // The second part of the pair is the value of the first name: with 1 there, "6" gives index 5
    // and so the sixth name. Values that are no number, or have no name, are shown as they are.
    const int index = value.toInt(&number) - m_valueNames.value(key).second;
    const QStringList names = m_valueNames.value(key).first;
    return number && index >= 0 && index < names.size() ? names.at(index) : value;
}

double RestoreDialog::hoursSinceBackup() const
{
    // Fractions count, 90 minutes are 1.5; a backup time ahead of the clock gives a negative
    // number.
    return m_backup.saved.secsTo(QDateTime::currentDateTimeUtc()) / 3600.0;
}

// The core's plan, one row per write, checked by default; the meter reading only when the device's is lower,
// erased or beyond its range. A backup with a value no device can take shows no rows at all.
void RestoreDialog::showDifferences()
{
    // Emptied and disabled first, so that each early return below leaves nothing to write.
    ui->tableDifferences->setRowCount(0);
    ui->pushButtonWrite->setEnabled(false);
    if (!m_loaded || m_now.isEmpty())
        return;
    restoreplan::Rules rules;
    rules.variant = m_variant;
    rules.meterRule = false; // the user decides, the check box's default follows the rule below
    const restoreplan::Plan plan = restoreplan::plan(m_backup.values, m_now, rules);
    if (!plan.refused.isEmpty()) {
        showMessage(QStringLiteral("Diese Sicherung wird nicht verwendet, nichts wird geschrieben: %1.")
                        .arg(restoreplan::refusalText(plan.refused)),
                    true);
        return;
    }
    for (const restoreplan::Difference &difference : plan.writes) {
        const int row = ui->tableDifferences->rowCount();
        ui->tableDifferences->insertRow(row);
        auto *setting = new QTableWidgetItem(settingLabel(difference.key));
        // The write slot works from these raw values, since the visible cells may show names in
        // their place: the key, then the backup's value, then the device's.
        setting->setData(Qt::UserRole, difference.key);
        setting->setData(Qt::UserRole + 1, difference.saved);
        setting->setData(Qt::UserRole + 2, difference.now);
        setting->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        const bool meter = difference.key == QLatin1String("meter_reading");
        // A real reading at or above the backup's: the meter may have counted on since.
        const bool countedOn = meter && difference.now.toDouble() >= difference.saved.toDouble() &&
                               restoreplan::meterReadingReal(difference.now.toDouble());
        // A choice recorded at an earlier write beats the default. Without one, a backup reading
        // of 100 starts unchecked against a real 105 on the device and checked against 90.
        const bool checked =
            m_choices.contains(difference.key) ? m_choices.value(difference.key) : !countedOn;
        setting->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        ui->tableDifferences->setItem(row, 0, setting);
        ui->tableDifferences->setItem(row, 1, new QTableWidgetItem(shown(difference.key, difference.now)));
        ui->tableDifferences->setItem(row, 2, new QTableWidgetItem(shown(difference.key, difference.saved)));
    }
    QStringList notes;
    QStringList leftOut;
    for (const QString &key : plan.missing)
        leftOut << settingLabel(key);
    if (!leftOut.isEmpty())
        notes << QStringLiteral("Ausgelassen, das Gerät hat keine solche Einstellung: %1.")
                     .arg(leftOut.join(QStringLiteral(", ")));
    if (ui->tableDifferences->rowCount() == 0)
        notes << QStringLiteral("Das Gerät hat bereits die Werte der Sicherung.");
    // A message already in the label, such as an error, is not overwritten by notes.
    if (!notes.isEmpty() && ui->labelMessage->text().isEmpty())
        showMessage(notes.join(QLatin1Char('\n')), false);
    ui->pushButtonWrite->setEnabled(ui->tableDifferences->rowCount() > 0);
}

// A real reading set lower makes every counter and statistic that follows the meter see it fall.
bool RestoreDialog::lowerMeterReadingAgreed(const QString &now, const QString &saved)
{
    const double device = now.toDouble();
    // Only lowering a real reading needs consent: 105 down to 100 asks, 100 up to 105 does not,
    // nor does replacing a device value that is not a real reading.
    if (!(saved.toDouble() < device) || !restoreplan::meterReadingReal(device))
        return true;
    // No is the default button, so a hasty Enter writes nothing.
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, WindowTexts::messageTitle,
        QStringLiteral("Der Zählerstand des Geräts (%1 m³) wird auf %2 m³ gesenkt. Zähler und Statistiken, "
                       "die den Zählerstand auswerten, sehen ihn dann fallen.\n\nTrotzdem schreiben?")
            .arg(now, saved),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void RestoreDialog::on_pushButtonWrite_clicked()
{
    QList<QPair<QString, QString>> writes;
    std::optional<QPair<QString, QString>> protocol;
    for (int row = 0; row < ui->tableDifferences->rowCount(); ++row) {
        const QTableWidgetItem *item = ui->tableDifferences->item(row, 0);
        // Recorded for unchecked rows too, because readDevice rebuilds the table after the write
        // and would otherwise bring back the defaults.
        m_choices.insert(item->data(Qt::UserRole).toString(), item->checkState() == Qt::Checked);
        if (item->checkState() != Qt::Checked)
            continue;
        const QPair<QString, QString> write{item->data(Qt::UserRole).toString(),
                                            item->data(Qt::UserRole + 1).toString()};
        // The protocol moves the line setting: after all the others.
        if (write.first == QLatin1String("protocol"))
            protocol = write;
        else
            writes << write;
    }
    if (protocol)
        writes << *protocol;
    if (writes.isEmpty()) {
        showMessage(QStringLiteral("Nichts angehakt, nichts geschrieben."), false);
        return;
    }
    // Asked before the first write, so that declining leaves the whole device unchanged and not
    // just its meter reading.
    for (int row = 0; row < ui->tableDifferences->rowCount(); ++row) {
        const QTableWidgetItem *item = ui->tableDifferences->item(row, 0);
        if (item->checkState() == Qt::Checked &&
            item->data(Qt::UserRole).toString() == QLatin1String("meter_reading") &&
            !lowerMeterReadingAgreed(item->data(Qt::UserRole + 2).toString(),
                                     item->data(Qt::UserRole + 1).toString())) {
            showMessage(QStringLiteral("Nichts geschrieben: der Zählerstand bleibt, wie er ist."), false);
            return;
        }
    }

    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The loop below processes events, clicks included, so the button is disabled before it
    // starts.
    ui->pushButtonWrite->setEnabled(false);
    QStringList written;
    QString failure;
    for (const auto &write : writes) {
        // The plan names settings by keys such as "protocol"; the write table turns them into the
        // command key that the session expects.
        const WriteCommand *command = findWriteCommandByName(write.first);
        showMessage(QString::fromUtf8(command->statusText), false);
        QCoreApplication::processEvents();
        const WriteStatus status = m_session.writeSetting(QString::fromLatin1(command->key), write.second);
        if (status != WriteStatus::Accepted) {
            failure = QStringLiteral("%1 konnte nicht gesetzt werden! %2")
                          .arg(settingLabel(write.first), status == WriteStatus::Refused
                                                              ? QStringLiteral("VALUE_NOT_VALID")
                                                              : QStringLiteral("NO REPLY/TIMEOUT"));
            // What was written before the failure stays on the device; the remaining values are
            // not sent.
            break;
        }
        written << settingLabel(write.first);
    }
    QApplication::restoreOverrideCursor();

    // Read again even after a failure, since earlier writes may have gone through. This replaces
    // table and message, so the report is put together afterwards and shown last.
    readDevice();
    QString report = written.isEmpty()
                         ? QStringLiteral("Nichts geschrieben.")
                         : QStringLiteral("Geschrieben: %1.").arg(written.join(QStringLiteral(", ")));
    if (!failure.isEmpty())
        report += QStringLiteral(" ") + failure + QStringLiteral(" Weitere Werte nicht geschrieben.");
    // Without values there is nothing to compare, so the journal entry stays open as well.
    if (m_now.isEmpty()) {
        showMessage(report + QStringLiteral(" Das Gerät antwortet nicht mehr; die Werte konnten nicht "
                                            "nachgelesen werden."),
                    true);
        return;
    }
    report += QStringLiteral(" Nachgelesen: ");
    // readDevice has just rebuilt the table, so its rows are the differences that remain.
    report += ui->tableDifferences->rowCount() == 0
                  ? QStringLiteral("das Gerät hat jetzt die Werte der Sicherung.")
                  : QStringLiteral("die verbleibenden Unterschiede stehen in der Tabelle.");
    // The pending backup of an interrupted update is done once the device holds its values.
    if (failure.isEmpty() && !m_pendingBackup.isEmpty() &&
        QFileInfo(m_backup.path) == QFileInfo(m_pendingBackup)) {
        // Whether the update counts as done is decided by this separate plan, made with the time
        // since the backup, and not by the rows in the table.
        const restoreplan::Plan left =
            restoreplan::plan(m_backup.values, m_now, m_variant, hoursSinceBackup());
        // A device of another variant than the backup's has not got all its settings back.
        if (!m_backup.variant.isEmpty() && m_backup.variant != variantName(m_variant)) {
            report += QStringLiteral(" Die Sicherung bleibt vorgemerkt: sie stammt von der Variante %1, das "
                                     "Gerät meldet %2.")
                          .arg(m_backup.variant, variantName(m_variant));
        } else if (left.writes.isEmpty()) {
            QString error;
            // If closing fails, m_pendingBackup stays set, and a later successful write of this
            // backup tries again.
            if (FlashJournal().close(m_serial, &error))
                m_pendingBackup.clear();
            else
                report += QLatin1Char(' ') + error;
        }
    }
    showMessage(report, !failure.isEmpty());
}

void RestoreDialog::on_pushButtonClose_clicked()
{
    // The dialog ends as rejected even after a write, so the result of exec() does not tell
    // whether anything was written.
    reject();
}

void RestoreDialog::showMessage(const QString &text, bool error)
{
    // The empty style sheet takes back the red of an earlier error.
    ui->labelMessage->setStyleSheet(error ? redStyle : QString());
    Accessibility::showText(ui->labelMessage, text);
}
