#include "boxcatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>

BoxCatcher::BoxCatcher(std::function<int()> takeSnapshot) : snapshotOf(std::move(takeSnapshot))
{
    clock.start();
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, this, [this] { check(); });
    timer.start();
}

BoxCatcher::~BoxCatcher()
{
    timer.stop();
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
    clock.restart();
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
    run = &dialogRun;
    open();
    run = nullptr;
    return dialogRun.seen && dialogRun.finished;
}

void BoxCatcher::check()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        if (box->isVisible())
            record(*box);
        return;
    }
    if (auto *dialog = qobject_cast<QDialog *>(modal)) {
        if (run && dialog->isVisible())
            driveDialog(*dialog);
        else if (!run && rejectOtherDialogs)
            dialog->reject();
    }
    if (lookHook)
        lookHook();
}

void BoxCatcher::record(QMessageBox &box)
{
    Box seen;
    seen.title = box.windowTitle();
    seen.text = box.text();
    seen.icon = box.icon();
    seen.buttons = box.standardButtons();
    seen.parent = box.parentWidget();
    seen.atMs = clock.elapsed();
    const QCursor *cursor = QApplication::overrideCursor();
    seen.waitCursor = cursor && cursor->shape() == Qt::WaitCursor;
    seen.cursorRestored = cursor == nullptr;
    seen.snapshot = snapshotOf ? snapshotOf() : 0;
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
    boxes << seen;
    if (QAbstractButton *ok = box.button(QMessageBox::Ok))
        ok->click();
    else
        box.reject();
}

void BoxCatcher::driveDialog(QDialog &dialog)
{
    run->seen = true;
    if (!run->finished)
        run->finished = run->drive(dialog);
    if (!dialog.isVisible() || (!run->finished && run->clock.elapsed() <= run->limitMs))
        return; // closed by the drive itself, or not done yet
    auto *button =
        run->closeButton ? dialog.findChild<QAbstractButton *>(QLatin1String(run->closeButton)) : nullptr;
    if (button)
        button->click();
    else
        dialog.reject();
}
