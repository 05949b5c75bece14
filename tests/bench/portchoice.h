#ifndef PORTCHOICE_H
#define PORTCHOICE_H

#include <QString>
#include <QStringList>

class QComboBox;

// The port lists of the main window and the firmware dialog, as the user reads and picks them.
namespace portchoice {

// Picks the item of a Veltrana adapter's port ("<tty> - TALVENOR GAS"); false when it is not offered.
bool choose(QComboBox *ports, const QString &tty);
QStringList items(const QComboBox *ports);

} // namespace portchoice

#endif // PORTCHOICE_H
