/*
 * Gives tests read access to private members of MainWindow and serialinfo without changing either
 * class: each tag struct declares a friend memberOf, found by argument-dependent lookup, whose
 * member pointer the inline accessors apply to an object.
 */
#ifndef MAINWINDOWACCESS_H
#define MAINWINDOWACCESS_H

#include "app/mainwindow.h"
#include "link/serialinfo.h"

#include "privatemember.h"

#include <QComboBox>
#include <QStringList>

// The discovery tests look at state the window keeps to itself: its port list, the library handle of its
// port discovery.

struct PortListOf
{
    using type = QList<PortEntry> MainWindow::*;
    friend type memberOf(PortListOf);
};
// Access checks don't apply to the arguments of an explicit instantiation, so the private member
// may be named here.
template struct PrivateMember<PortListOf, &MainWindow::portList>;

struct PortDiscoveryOf
{
    using type = serialinfo *MainWindow::*;
    friend type memberOf(PortDiscoveryOf);
};
template struct PrivateMember<PortDiscoveryOf, &MainWindow::portDiscovery>;

struct FtdiLibraryOf
{
    using type = QLibrary serialinfo::*;
    friend type memberOf(FtdiLibraryOf);
};
template struct PrivateMember<FtdiLibraryOf, &serialinfo::ftdiLibrary>;

// The reference is to the window's own list, so it follows later changes and must not outlive the
// window.
inline const QList<PortEntry> &portListOf(const MainWindow &window)
{
    return window.*memberOf(PortListOf());
}

inline QStringList portNames(const QList<PortEntry> &ports)
{
    QStringList names;
    for (const PortEntry &entry : ports)
        names << entry.portName;
    return names;
}

inline const QLibrary &ftdiLibraryOf(const serialinfo &discovery)
{
    return discovery.*memberOf(FtdiLibraryOf());
}

// The discovery pointer is dereferenced unchecked, so it must already be set.
inline const QLibrary &ftdiLibraryOf(const MainWindow &window)
{
    return ftdiLibraryOf(*(window.*memberOf(PortDiscoveryOf())));
}

inline QStringList comboItems(const MainWindow &window)
{
    QStringList items;
    const auto *combo = window.findChild<QComboBox *>(QStringLiteral("C_Port"));
    // A missing combo box gives an empty list, just as an empty one does.
    for (int i = 0; combo && i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

#endif // MAINWINDOWACCESS_H
