/*
 * Finds and selects combo box entries by the text they show, and lists texts and port names for
 * comparison.
 */
#include "portchoice.h"

#include <QComboBox>

namespace portchoice {

bool choose(QComboBox *ports, const QString &tty)
{
    // A null combo box gives -1 like a missing item: the result is false and the selection stays.
    const int index = ports ? ports->findText(tty + QStringLiteral(" - TALVENOR GAS")) : -1;
    if (index >= 0)
        ports->setCurrentIndex(index);
    return index >= 0;
}

QStringList items(const QComboBox *ports)
{
    QStringList list;
    for (int i = 0; ports && i < ports->count(); ++i)
        list << ports->itemText(i);
    return list;
}

QStringList offered(const QWidget &window)
{
    return items(window.findChild<QComboBox *>(QStringLiteral("C_Port")));
}

QStringList names(const QList<PortEntry> &ports)
{
    QStringList list;
    for (const PortEntry &entry : ports)
        list << entry.portName;
    return list;
}

} // namespace portchoice
