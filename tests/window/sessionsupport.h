#pragma once

#include "fwtestsupport.h"
#include "fwupdate.h"

#include "boxcatcher.h"
#include "devicebench.h"
#include "platformnoise.h"
#include "portchoice.h"
#include "serialtalk.h"
#include "toolwindow.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

// Steps of a working session through the main window and the firmware dialog, on the device bench.
namespace session {

inline SimDevice::State wDevice()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    state.impulses = 200;
    state.meterReading = 1234.5678;
    state.address = 17;
    state.channel = 4;
    return state;
}

// Runs the firmware dialog the menu opens, driven by `drive` until it returns true, then closed by its
// "Schließen" button (see BoxCatcher::runDialog).
inline bool runFirmwareDialog(BoxCatcher &catcher, QAction *menuEntry,
                              const std::function<bool(fwupdate &)> &drive, int limitMs)
{
    return catcher.runDialogOf<fwupdate>([menuEntry] { menuEntry->trigger(); }, drive, "pushButtonClose",
                                         limitMs);
}

inline QComboBox *dialogPortList(fwupdate &dialog)
{
    return dialog.findChild<QComboBox *>(QStringLiteral("C_Port"));
}

// Chooses the file and the adapter's port and presses "Flash"; false when the port is not offered.
inline bool startFlash(fwupdate &dialog, const QString &hexFile, const QString &tty)
{
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEditFirmwareFile"))->setText(hexFile);
    if (!portchoice::choose(dialogPortList(dialog), tty))
        return false;
    dialog.findChild<QPushButton *>(QStringLiteral("pushButtonFlash"))->click();
    return true;
}

inline QString smallHexFile(const QString &folder)
{
    QByteArray content;
    for (const QString &line : fwtest::smallHexLines())
        content += line.toLatin1() + "\r\n";
    return fwtest::writeFile(folder + QStringLiteral("/app.hex"), content);
}

} // namespace session
