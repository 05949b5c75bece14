/*
 * A repeating timer polls the application's active modal widget, which also works while a box or
 * dialog blocks its caller in an event loop of its own. Each look sends a message box to be
 * recorded and answered, and another dialog either to the current runDialog() call or, if so
 * configured, to rejection. The dialog run lives on the stack of runDialog() and is reached
 * through m_run, so it exists just as long as the call that opened the dialog.
 */
#include "boxcatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>

BoxCatcher::BoxCatcher(std::function<int()> takeSnapshot) : m_snapshotOf(std::move(takeSnapshot))
{
    m_clock.start();
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
    m_timer.start();
}

BoxCatcher::~BoxCatcher()
{
    // With the timer stopped no look can answer a box any more, so boxes still up are rejected
    // here. The bound of 100 ends the loop even if a rejected box stays the active modal widget.
    m_timer.stop();
    for (int i = 0; i < 100; ++i) {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            break;
        box->reject();
    }
}

void BoxCatcher::restart()
{
    boxes.clear();
    m_clock.restart();
}

QStringList BoxCatcher::texts() const
{
    QStringList list;
    for (const Box &box : boxes)
        list << box.text;
    return list;
}

bool BoxCatcher::runDialog(const std::function<void()> &open, const std::function<bool(QDialog &)> &drive,
                           const char *closeButton, int limitMs)
{
    DialogRun dialogRun;
    dialogRun.drive = drive;
    dialogRun.closeButton = closeButton;
    dialogRun.limitMs = limitMs;
    dialogRun.clock.start();
    // The looks made inside open() find the run through this pointer. It is cleared before
    // dialogRun goes out of scope, so open() must not return while the dialog still needs driving.
    m_run = &dialogRun;
    open();
    m_run = nullptr;
    return dialogRun.seen && dialogRun.finished;
}

bool BoxCatcher::selectFile(QFileDialog &files, const QString &path)
{
    files.selectFile(path);
    // selectFile() leaves the name field as it is while the field has the keyboard focus (the dialog's own
    // proposal would stay); there the name goes in as a person types it.
    if (files.selectedFiles() != QStringList{path}) {
        if (auto *name = files.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(QFileInfo(path).fileName());
    }
    // The comparison wants exactly one selected file, and QFileDialog reports absolute paths, so a
    // relative path never matches.
    return files.selectedFiles() == QStringList{path};
}

bool BoxCatcher::acceptFile(QFileDialog &files, const QString &path)
{
    if (!selectFile(files, path))
        return false;
    static_cast<QDialog &>(files).accept(); // public in QDialog, protected in QFileDialog
    return true;
}

void BoxCatcher::check()
{
    QWidget *modal = QApplication::activeModalWidget();
    // Message boxes come first, so a box over a driven dialog is answered before the dialog is
    // driven further.
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        if (box->isVisible())
            record(*box);
        return;
    }
    if (auto *dialog = qobject_cast<QDialog *>(modal)) {
        if (m_run && dialog->isVisible())
            driveDialog(*dialog);
        else if (!m_run && rejectOtherDialogs)
            dialog->reject();
    }
    if (m_lookHook)
        m_lookHook();
}

void BoxCatcher::record(QMessageBox &box)
{
    Box seen;
    seen.title = box.windowTitle();
    seen.text = box.text();
    seen.icon = box.icon();
    seen.buttons = box.standardButtons();
    seen.parent = box.parentWidget();
    seen.atMs = m_clock.elapsed();
    const QCursor *cursor = QApplication::overrideCursor();
    // With an override cursor of another shape, both this flag and cursorRestored are false.
    seen.waitCursor = cursor && cursor->shape() == Qt::WaitCursor;
    seen.cursorRestored = cursor == nullptr;
    seen.snapshot = m_snapshotOf ? m_snapshotOf() : 0;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *widget : windows) {
        auto *window = qobject_cast<QMainWindow *>(widget);
        if (!window)
            continue;
        seen.mainWindowVisible = window->isVisible();
        if (auto *button = window->findChild<QPushButton *>(QStringLiteral("C_Refresh")))
            seen.refreshEnabled = button->isEnabled();
        if (auto *button = window->findChild<QPushButton *>(QStringLiteral("C_Verbinden")))
            seen.connectEnabled = button->isEnabled();
        const auto labels =
            window->statusBar()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        if (labels.size() >= 2)
            seen.statusText = labels.at(1)->text();
    }
    for (QAbstractButton *button : box.buttons())
        seen.buttonTexts << button->text();
    // Stored before a button is pressed, so the answer function already finds this box in the
    // list.
    boxes << seen;
    if (QAbstractButton *chosen = answer ? answer(box) : nullptr)
        chosen->click();
    else if (QAbstractButton *ok = box.button(QMessageBox::Ok))
        ok->click();
    else
        box.reject();
}

void BoxCatcher::driveDialog(QDialog &dialog)
{
    m_run->seen = true;
    if (!m_run->finished)
        m_run->finished = m_run->drive(dialog);
    // With a limit of 2000, an unfinished drive is called again at 2000 ms elapsed, while at 2001
    // ms the dialog is closed and runDialog() returns false.
    if (!dialog.isVisible() || (!m_run->finished && m_run->clock.elapsed() <= m_run->limitMs))
        return; // closed by the drive itself, or not done yet
    auto *button =
        m_run->closeButton ? dialog.findChild<QAbstractButton *>(QLatin1String(m_run->closeButton)) : nullptr;
    if (button)
        button->click();
    else
        dialog.reject();
}
