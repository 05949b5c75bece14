#ifndef DIALOGSUPPORT_H
#define DIALOGSUPPORT_H

#include "firmware/fwupdate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <functional>

namespace fwtest {

// The dialog keeps its worker and port list to itself. An explicit template instantiation may name private
// members; the friend function it defines hands out the member pointer.
template <typename Tag, typename Tag::type Member> struct PrivateMember
{
    friend typename Tag::type memberOf(Tag) { return Member; }
};

struct WorkerOf
{
    using type = fwthread *fwupdate::*;
    friend type memberOf(WorkerOf);
};
template struct PrivateMember<WorkerOf, &fwupdate::worker>;

struct DialogPortListOf
{
    using type = QList<PortEntry> fwupdate::*;
    friend type memberOf(DialogPortListOf);
};
template struct PrivateMember<DialogPortListOf, &fwupdate::portList>;

inline fwthread *workerOf(const fwupdate &dialog)
{
    return dialog.*memberOf(WorkerOf());
}

inline QList<PortEntry> &portListOf(fwupdate &dialog)
{
    return dialog.*memberOf(DialogPortListOf());
}

// Answers message boxes as they come: remembers each (with a snapshot of the caller's choice taken while
// the box is up) and presses its OK button.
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
        int snapshot = 0;
    };

    explicit BoxCatcher(std::function<int()> takeSnapshot = nullptr) : snapshotOf(std::move(takeSnapshot))
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { check(); });
        timer.start();
    }
    ~BoxCatcher() override
    {
        timer.stop();
        while (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->reject();
    }

    QList<Box> boxes;
    QStringList texts() const
    {
        QStringList list;
        for (const Box &box : boxes)
            list << box.text;
        return list;
    }

private:
    void check()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        Box seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.parent = box->parentWidget();
        seen.snapshot = snapshotOf ? snapshotOf() : 0;
        boxes << seen;
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    std::function<int()> snapshotOf;
    QTimer timer;
};

} // namespace fwtest

#endif // DIALOGSUPPORT_H
