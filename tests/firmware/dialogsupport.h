#ifndef DIALOGSUPPORT_H
#define DIALOGSUPPORT_H

#include "firmware/fwupdate.h"

#include "boxcatcher.h"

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

} // namespace fwtest

#endif // DIALOGSUPPORT_H
