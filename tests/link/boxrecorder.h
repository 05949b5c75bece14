#ifndef BOXRECORDER_H
#define BOXRECORDER_H

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

// Reads and closes every modal box that opens while it lives, so that no test can hang on one. It also notes
// what the main window looked like while the box was up.
class BoxRecorder : public QObject
{
public:
    struct Box
    {
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        bool hasParent = false;
        bool mainWindowVisible = false;
        bool refreshEnabled = true;
        bool connectEnabled = true;
        bool waitCursor = false;
    };

    BoxRecorder()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start();
    }

    QList<Box> boxes;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            // Not ours to judge here; close it so the test goes on and fails on what it checks.
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            return;
        }
        Box seen;
        seen.text = box->text();
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.hasParent = box->parentWidget() != nullptr;
        seen.waitCursor =
            QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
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
        boxes.append(seen);
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer timer;
};

#endif // BOXRECORDER_H
