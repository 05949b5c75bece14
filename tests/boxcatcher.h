#ifndef BOXCATCHER_H
#define BOXCATCHER_H

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <utility>

// Answers every message box that opens while it lives, so that no test hangs on one: remembers the box and
// what the tool looked like while it was up, then presses its OK button. It looks every 10 ms, also inside
// the boxes' own event loops.
class BoxCatcher : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QWidget *parent = nullptr;
        qint64 atMs = 0;             // since the catcher was made or restarted
        bool waitCursor = false;     // the override cursor was the wait cursor
        bool cursorRestored = false; // no override cursor at all
        int snapshot = 0;            // what the caller's snapshot function returned
        bool mainWindowVisible = false;
        bool refreshEnabled = true; // C_Refresh of the main window
        bool connectEnabled = true; // C_Verbinden of the main window
    };

    explicit BoxCatcher(std::function<int()> takeSnapshot = nullptr) : snapshotOf(std::move(takeSnapshot))
    {
        clock.start();
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { check(); });
        timer.start();
    }
    ~BoxCatcher() override
    {
        timer.stop();
        for (int i = 0; i < 100; ++i) {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                break;
            box->reject();
        }
    }

    void restart()
    {
        boxes.clear();
        clock.restart();
    }
    QStringList texts() const
    {
        QStringList list;
        for (const Box &box : boxes)
            list << box.text;
        return list;
    }

    // Other modal dialogs are left to the test (the firmware dialog is one), unless this is set: then they
    // are rejected, so that a test goes on and fails on what it checks.
    bool rejectOtherDialogs = false;
    QList<Box> boxes;

private:
    void check()
    {
        QWidget *modal = QApplication::activeModalWidget();
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            auto *dialog = qobject_cast<QDialog *>(modal);
            if (dialog && rejectOtherDialogs)
                dialog->reject();
            return;
        }
        if (!box->isVisible())
            return;
        Box seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.parent = box->parentWidget();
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
        }
        boxes << seen;
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    std::function<int()> snapshotOf;
    QElapsedTimer clock;
    QTimer timer;
};

#endif // BOXCATCHER_H
