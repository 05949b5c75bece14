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

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QTableWidgetItem>
#include <QTimer>
#include <QTreeWidgetItem>

#include <algorithm>

namespace {

const QString redStyle = QStringLiteral("color: rgb(190, 0, 0);");

// The text in the form it is written, so that 12.5 and 0012.5000 compare equal; empty when not valid.
QString writtenForm(const SettingKey &key, const QString &text)
{
    QString ignored;
    return settingkeys::valueText(key, text.trimmed(), &ignored).value_or(QString());
}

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
    if (const std::optional<JournalEntry> pending = FlashJournal().pending(serial))
        m_pendingBackup = pending->backup;
    listBackups();
    // The device is read once the dialog is up.
    QTimer::singleShot(0, this, [this] {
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
    std::stable_sort(
        backups.begin(), backups.end(),
        [](const settingsbackup::Backup &a, const settingsbackup::Backup &b) { return a.saved > b.saved; });
    ui->treeBackups->clear();
    for (const settingsbackup::Backup &backup : backups) {
        if (m_serial.isEmpty() || backup.serial != m_serial)
            continue;
        QString time = localTime(backup.saved);
        if (!m_pendingBackup.isEmpty() && QFileInfo(backup.path) == QFileInfo(m_pendingBackup))
            time += QStringLiteral(" (vor unterbrochenem Update)");
        auto *item =
            new QTreeWidgetItem({time, backup.firmware, backup.values.value(QStringLiteral("meter_reading")),
                                 QFileInfo(backup.path).fileName()});
        item->setData(0, Qt::UserRole, backup.path);
        ui->treeBackups->addTopLevelItem(item);
    }
    if (ui->treeBackups->topLevelItemCount() == 0)
        Accessibility::showText(
            ui->labelSource,
            QStringLiteral("Keine Sicherung dieses Geräts gefunden. Mit „Andere Datei…“ lässt sich jede "
                           "Sicherung als Vorlage wählen."));
}

void RestoreDialog::readDevice()
{
    m_deviceRead = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    showMessage(QStringLiteral("Die Einstellungen des Geräts werden gelesen…"), false);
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
    showMessage(QString(), false);
    showDifferences();
}

void RestoreDialog::onBackupChosen()
{
    const QList<QTreeWidgetItem *> chosen = ui->treeBackups->selectedItems();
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
    ui->treeBackups->clearSelection();
    load(path);
}

bool RestoreDialog::load(const QString &path)
{
    settingsbackup::Backup backup;
    QString error;
    if (!settingsbackup::read(path, &backup, &error)) {
        m_loaded = false;
        Accessibility::showText(ui->labelSource, path);
        showMessage(error, true);
        showDifferences();
        return false;
    }
    m_backup = backup;
    m_loaded = true;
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

// One row per setting that differs, checked by default; the meter reading only when the device's is lower.
void RestoreDialog::showDifferences()
{
    ui->tableDifferences->setRowCount(0);
    ui->pushButtonWrite->setEnabled(false);
    if (!m_loaded || m_now.isEmpty())
        return;
    QStringList leftOut;
    QStringList invalid;
    // In the order they are written: the protocol last.
    QList<SettingKey> keys = settingkeys::all();
    std::stable_partition(keys.begin(), keys.end(),
                          [](const SettingKey &key) { return key.name() != QLatin1String("protocol"); });
    for (const SettingKey &key : keys) {
        const QString name = key.name();
        if (!m_backup.values.contains(name))
            continue;
        if (!settingkeys::offeredOn(key, m_variant)) {
            leftOut << settingLabel(name);
            continue;
        }
        const QString saved = writtenForm(key, m_backup.values.value(name));
        if (saved.isEmpty()) {
            invalid << settingLabel(name);
            continue;
        }
        const QString now = writtenForm(key, m_now.value(name));
        if (!m_now.contains(name) || now == saved)
            continue;
        const int row = ui->tableDifferences->rowCount();
        ui->tableDifferences->insertRow(row);
        auto *setting = new QTableWidgetItem(settingLabel(name));
        setting->setData(Qt::UserRole, name);
        setting->setData(Qt::UserRole + 1, saved);
        setting->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        const bool meter = name == QLatin1String("meter_reading");
        const bool checked =
            m_choices.contains(name) ? m_choices.value(name) : !meter || now.toDouble() < saved.toDouble();
        setting->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        ui->tableDifferences->setItem(row, 0, setting);
        ui->tableDifferences->setItem(row, 1, new QTableWidgetItem(now.isEmpty() ? m_now.value(name) : now));
        ui->tableDifferences->setItem(row, 2, new QTableWidgetItem(saved));
    }
    QStringList notes;
    if (!leftOut.isEmpty())
        notes << QStringLiteral("Ausgelassen, das Gerät hat keine solche Einstellung: %1.")
                     .arg(leftOut.join(QStringLiteral(", ")));
    if (!invalid.isEmpty())
        notes << QStringLiteral("Ausgelassen, ungültiger Wert in der Datei: %1.")
                     .arg(invalid.join(QStringLiteral(", ")));
    if (ui->tableDifferences->rowCount() == 0)
        notes << QStringLiteral("Das Gerät hat bereits die Werte der Sicherung.");
    if (!notes.isEmpty() && ui->labelMessage->text().isEmpty())
        showMessage(notes.join(QLatin1Char('\n')), false);
    ui->pushButtonWrite->setEnabled(ui->tableDifferences->rowCount() > 0);
}

void RestoreDialog::on_pushButtonWrite_clicked()
{
    QList<QPair<QString, QString>> writes;
    std::optional<QPair<QString, QString>> protocol;
    for (int row = 0; row < ui->tableDifferences->rowCount(); ++row) {
        const QTableWidgetItem *item = ui->tableDifferences->item(row, 0);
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

    QApplication::setOverrideCursor(Qt::WaitCursor);
    ui->pushButtonWrite->setEnabled(false);
    QStringList written;
    QString failure;
    for (const auto &write : writes) {
        const WriteCommand *command = findWriteCommandByName(write.first);
        showMessage(QString::fromUtf8(command->statusText), false);
        QCoreApplication::processEvents();
        const WriteStatus status = m_session.writeSetting(QString::fromLatin1(command->key), write.second);
        if (status != WriteStatus::Accepted) {
            failure = QStringLiteral("%1 konnte nicht gesetzt werden! %2")
                          .arg(settingLabel(write.first), status == WriteStatus::Refused
                                                              ? QStringLiteral("VALUE_NOT_VALID")
                                                              : QStringLiteral("NO REPLY/TIMEOUT"));
            break;
        }
        written << settingLabel(write.first);
    }
    QApplication::restoreOverrideCursor();

    readDevice();
    QString report = written.isEmpty()
                         ? QStringLiteral("Nichts geschrieben.")
                         : QStringLiteral("Geschrieben: %1.").arg(written.join(QStringLiteral(", ")));
    if (!failure.isEmpty())
        report += QStringLiteral(" ") + failure + QStringLiteral(" Weitere Werte nicht geschrieben.");
    if (m_now.isEmpty()) {
        showMessage(report + QStringLiteral(" Das Gerät antwortet nicht mehr; die Werte konnten nicht "
                                            "nachgelesen werden."),
                    true);
        return;
    }
    report += QStringLiteral(" Nachgelesen: ");
    report += ui->tableDifferences->rowCount() == 0
                  ? QStringLiteral("das Gerät hat jetzt die Werte der Sicherung.")
                  : QStringLiteral("die verbleibenden Unterschiede stehen in der Tabelle.");
    // The pending backup of an interrupted update is done once the device holds its values.
    if (failure.isEmpty() && !m_pendingBackup.isEmpty() &&
        QFileInfo(m_backup.path) == QFileInfo(m_pendingBackup)) {
        const double hours = m_backup.saved.secsTo(QDateTime::currentDateTimeUtc()) / 3600.0;
        if (restoreplan::plan(m_backup.values, m_now, m_variant, hours).writes.isEmpty()) {
            QString error;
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
    reject();
}

void RestoreDialog::showMessage(const QString &text, bool error)
{
    ui->labelMessage->setStyleSheet(error ? redStyle : QString());
    Accessibility::showText(ui->labelMessage, text);
}
