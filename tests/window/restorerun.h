#pragma once

#include "restoredialog.h"
#include "settingsbench.h"
#include "platformnoise.h"
#include "scopedenv.h"
#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <functional>
#include <memory>

// Saving and restoring through the main window's menu, as a person does it, for the window tests.
namespace restoretest {

inline SimDevice::State wDevice()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    state.impulses = 200;
    state.meterReading = 4711.252;
    state.address = 12;
    state.channel = 5;
    state.txPower = 2;
    state.gain = 1;
    return state;
}

inline SimDevice::State plainDevice()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::Basic;
    state.version = "1.05";
    state.protocol = 1;
    state.impulses = 500;
    state.meterReading = 10.0;
    return state;
}

class DataHome
{
public:
    DataHome() : m_env("XDG_DATA_HOME", QFile::encodeName(m_dir.path())) {}
    QString path() const { return m_dir.path(); }
    QString backups() const { return m_dir.filePath(QStringLiteral("veltrana-configtool/backups")); }

private:
    QTemporaryDir m_dir;
    ScopedEnv m_env; // after m_dir: the variable goes back before the folder goes
};

inline QList<QByteArray> writesIn(const QList<SettingsBench::TimedFrame> &frames)
{
    QList<QByteArray> writes;
    for (const SettingsBench::TimedFrame &frame : frames) {
        if (frame.frame.startsWith("/?!SET"))
            writes << frame.frame;
    }
    return writes;
}

template <class T> inline T *child(QWidget &parent, const char *name)
{
    return parent.findChild<T *>(QString::fromLatin1(name));
}

// A row of the differences table: setting, device, file, checked.
struct Row
{
    QString setting;
    QString device;
    QString file;
    bool checked = false;
};

inline QList<Row> rowsOf(QTableWidget *table)
{
    QList<Row> rows;
    for (int row = 0; row < table->rowCount(); ++row)
        rows << Row{table->item(row, 0)->text(), table->item(row, 1)->text(), table->item(row, 2)->text(),
                    table->item(row, 0)->checkState() == Qt::Checked};
    return rows;
}

inline QStringList describe(const QList<Row> &rows)
{
    QStringList lines;
    for (const Row &row : rows)
        lines << QStringLiteral("%1|%2|%3|%4")
                     .arg(row.setting, row.device, row.file,
                          row.checked ? QStringLiteral("x") : QStringLiteral(" "));
    return lines;
}

// What the restore dialog showed, and what it did once its rows were (un)checked and "Schreiben" pressed.
struct RestoreSeen
{
    QStringList backups; // the list's file names, top first
    QStringList times;   // the list's first column (time and marker), top first
    QString source;      // the chosen backup as the dialog names it
    QStringList before;  // the table when the backup was chosen
    QString beforeMessage;
    QStringList after; // the table after writing and reading back
    QString afterMessage;
    bool writeEnabled = false;
};

// Saves the connected device's settings through the menu, accepting the file dialog's proposal (or
// `path`); returns the file saved, empty when none.
inline QString saveThroughMenu(SettingsBench &bench, BoxCatcher &catcher, QString *proposed,
                               const QString &path = QString())
{
    QAction *save = bench.window().findChild<QAction *>(QStringLiteral("actionEinstellungen_sichern"));
    QString saved;
    bool proposalSeen = false;
    const bool ran =
        catcher.runDialogOf<QFileDialog>([save] { save->trigger(); },
                                         [&](QFileDialog &files) {
                                             if (!files.isVisible() || files.selectedFiles().isEmpty())
                                                 return false;
                                             // The proposal as the dialog came up, before a choice of the
                                             // test's own replaced it.
                                             if (!proposalSeen) {
                                                 proposalSeen = true;
                                                 *proposed = files.selectedFiles().first();
                                             }
                                             const QString chosen = path.isEmpty() ? *proposed : path;
                                             if (!BoxCatcher::acceptFile(files, chosen))
                                                 return false;
                                             saved = chosen;
                                             return true;
                                         },
                                         nullptr, 30000);
    return ran ? saved : QString();
}

// Opens the restore dialog, chooses the backup (`file`, or the list's top one), unchecks the rows named in
// `uncheck` and checks those in `check`, writes, waits for the read-back.
// The dialog is opened by `open`.
inline RestoreSeen restoreThrough(const std::function<void()> &open, BoxCatcher &catcher, const QString &file,
                                  const QStringList &uncheck, bool write = true,
                                  const QStringList &check = {})
{
    RestoreSeen seen;
    int step = 0;
    catcher.runDialogOf<RestoreDialog>(
        open,
        [&](RestoreDialog &dialog) {
            auto *tree = child<QTreeWidget>(dialog, "treeBackups");
            auto *table = child<QTableWidget>(dialog, "tableDifferences");
            auto *message = child<QLabel>(dialog, "labelMessage");
            auto *writeButton = child<QPushButton>(dialog, "pushButtonWrite");
            if (!dialog.isVisible())
                return false;
            if (step == 0) {
                if (dialog.deviceValues().isEmpty())
                    return false;
                for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                    seen.backups << tree->topLevelItem(i)->text(3);
                    seen.times << tree->topLevelItem(i)->text(0);
                }
                if (file.isEmpty() && tree->topLevelItemCount() > 0)
                    tree->topLevelItem(0)->setSelected(true);
                else
                    dialog.load(file);
                seen.before = describe(rowsOf(table));
                seen.beforeMessage = message->text();
                seen.source = child<QLabel>(dialog, "labelSource")->text();
                seen.writeEnabled = writeButton->isEnabled();
                if (!write || !writeButton->isEnabled())
                    return true;
                for (int row = 0; row < table->rowCount(); ++row) {
                    if (uncheck.contains(table->item(row, 0)->text()))
                        table->item(row, 0)->setCheckState(Qt::Unchecked);
                    if (check.contains(table->item(row, 0)->text()))
                        table->item(row, 0)->setCheckState(Qt::Checked);
                }
                QTimer::singleShot(0, writeButton, &QPushButton::click);
                step = 1;
                return false;
            }
            if (message->text().startsWith(QStringLiteral("Geschrieben")) ||
                message->text().startsWith(QStringLiteral("Nichts geschrieben"))) {
                seen.after = describe(rowsOf(table));
                seen.afterMessage = message->text();
                return true;
            }
            return false;
        },
        "pushButtonClose", 60000);
    return seen;
}

inline RestoreSeen restoreThroughMenu(SettingsBench &bench, BoxCatcher &catcher, const QString &file,
                                      const QStringList &uncheck, bool write = true,
                                      const QStringList &check = {})
{
    QAction *restore =
        bench.window().findChild<QAction *>(QStringLiteral("actionEinstellungen_wiederherstellen"));
    return restoreThrough([restore] { restore->trigger(); }, catcher, file, uncheck, write, check);
}

// Answers the boxes whose text starts with a key by the button of that text (or standard button).
inline std::function<QAbstractButton *(QMessageBox &)> answers(const QMap<QString, QString> &byText)
{
    return [byText](QMessageBox &box) -> QAbstractButton * {
        for (auto it = byText.constBegin(); it != byText.constEnd(); ++it) {
            if (!box.text().startsWith(it.key()))
                continue;
            for (QAbstractButton *button : box.buttons()) {
                if (button->text().remove(QLatin1Char('&')) == it.value())
                    return button;
            }
            if (it.value() == QLatin1String("Yes"))
                return box.button(QMessageBox::Yes);
            if (it.value() == QLatin1String("No"))
                return box.button(QMessageBox::No);
        }
        return nullptr;
    };
}

} // namespace restoretest
