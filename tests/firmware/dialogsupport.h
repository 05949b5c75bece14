#ifndef DIALOGSUPPORT_H
#define DIALOGSUPPORT_H

#include "firmware/fwupdate.h"

#include "boxcatcher.h"
#include "privatemember.h"

// The dialog keeps its worker and port list to itself. The tags live beside the template, where its friend
// functions are defined.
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

namespace fwtest {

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
