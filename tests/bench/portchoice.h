#pragma once

#include "link/portentry.h"

#include <QString>
#include <QStringList>

class QComboBox;
class QWidget;

// The port lists of the main window and the firmware dialog, as the user reads and picks them.
namespace portchoice {

// Picks the item of a Veltrana adapter's port ("<tty> - TALVENOR GAS"); false when it is not offered.
bool choose(QComboBox *ports, const QString &tty);
QStringList items(const QComboBox *ports);
// The items of a window's port list (the combo box C_Port).
QStringList offered(const QWidget &window);
// The names of the ports a discovery found, in its order.
QStringList names(const QList<PortEntry> &ports);

} // namespace portchoice
