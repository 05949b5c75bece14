#ifndef SESSIONRIG_H
#define SESSIONRIG_H

#include "app/mainwindow.h"
#include "firmware/dialogsupport.h"
#include "firmware/fwtestsupport.h"
#include "firmware/fwupdate.h"
#include "sim/simbootloader.h"
#include "sim/simdevice.h"
#include "sim/testbed.h"

#include "toolwindow.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

namespace session {

// Fake adapters whose far end is either the device's firmware or its bootloader, switched the way the
// device switches when the user holds both keys; adapters can be pulled and others plugged in.
class Rig
{
public:
    ~Rig() { ends.clear(); } // the simulators go before the testbed that owns their fds

    bool plug(const QString &tty, const SimDevice::State &state)
    {
        Testbed::Adapter adapter;
        adapter.ttyName = tty;
        adapter.serial = QStringLiteral("FT%1").arg(tty.mid(6).toInt(), 6, 10, QLatin1Char('0'));
        const int master = bed.addAdapter(adapter);
        if (master < 0)
            return false;
        ends[tty] = End(); // a replugged adapter's simulators start afresh
        ends[tty].master = master;
        toFirmware(tty, state);
        return true;
    }

    void toBootloader(const QString &tty)
    {
        End &end = ends.at(tty);
        end.device.reset();
        end.boot = std::make_unique<SimBootloader>(end.master);
        end.boot->setAnnounceWhenOpened(true);
        end.boot->start();
    }

    void toFirmware(const QString &tty, const SimDevice::State &state)
    {
        End &end = ends.at(tty);
        end.boot.reset();
        end.device = std::make_unique<SimDevice>(end.master, state);
        end.device->start();
    }

    // The cable is pulled: the far end goes, then the adapter leaves udev.
    bool unplug(const QString &tty)
    {
        End &end = ends.at(tty);
        if (end.device)
            end.device->unplug();
        if (end.boot)
            end.boot->unplug();
        return bed.removeAdapter(tty);
    }

    SimDevice *device(const QString &tty) { return ends.at(tty).device.get(); }
    SimBootloader *boot(const QString &tty) { return ends.at(tty).boot.get(); }

private:
    struct End
    {
        int master = -1;
        std::unique_ptr<SimDevice> device;
        std::unique_ptr<SimBootloader> boot;
    };
    Testbed bed;
    std::map<QString, End> ends;
};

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

inline bool lockFileExists(const QString &tty)
{
    return QFile::exists(QStringLiteral("/var/lock/LCK..") + tty);
}

// Runs the firmware dialog the menu opens: `drive` is called every 10 ms with the dialog while it is up and
// returns true once it is done with it, then the dialog is closed by its "Schließen" button. A dialog left
// open after `limitMs` is closed anyway, so a failing step cannot hang the test. Returns whether a dialog was
// seen and `drive` finished in time.
inline bool runFirmwareDialog(QAction *menuEntry, const std::function<bool(fwupdate &)> &drive, int limitMs)
{
    bool seen = false;
    bool finished = false;
    QElapsedTimer clock;
    clock.start();
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<fwupdate *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        seen = true;
        if (!finished)
            finished = drive(*dialog);
        if (finished || clock.elapsed() > limitMs)
            dialog->findChild<QPushButton *>(QStringLiteral("pushButtonClose"))->click();
    });
    driver.start();
    menuEntry->trigger();
    return seen && finished;
}

inline bool chooseDialogPort(fwupdate &dialog, const QString &tty)
{
    auto *port = dialog.findChild<QComboBox *>(QStringLiteral("C_Port"));
    const int index = port->findText(tty + QStringLiteral(" - TALVENOR GAS"));
    if (index >= 0)
        port->setCurrentIndex(index);
    return index >= 0;
}

inline QStringList dialogPorts(fwupdate &dialog)
{
    auto *port = dialog.findChild<QComboBox *>(QStringLiteral("C_Port"));
    QStringList list;
    for (int i = 0; i < port->count(); ++i)
        list << port->itemText(i);
    return list;
}

// The offscreen platform warns at every adjustSize() of the firmware dialog; keep the test log readable.
inline void dropPlatformNoise()
{
    static QtMessageHandler next = nullptr;
    next = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (type == QtWarningMsg &&
            text == QLatin1String("This plugin does not support propagateSizeHints()"))
            return;
        if (next)
            next(type, context, text);
    });
}

inline QString smallHexFile(const QString &folder)
{
    QByteArray content;
    for (const QString &line : fwtest::smallHexLines())
        content += line.toLatin1() + "\r\n";
    return fwtest::writeFile(folder + QStringLiteral("/app.hex"), content);
}

} // namespace session

#endif // SESSIONRIG_H
