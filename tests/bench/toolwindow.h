/*
 * Builds a real main window, looks up its widgets once by object name and keeps the pointers for
 * the tests. A name that is not found leaves its pointer null, which complete() reports, so a test
 * should check that first. After that, tests read the state from what the widgets show and act
 * through the widgets themselves, such as clicking the connect button while a BoxCatcher answers
 * the message boxes.
 */
#pragma once

#include "mainwindow.h"

#include "boxcatcher.h"
#include "portchoice.h"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QStringList>

// The tool's main window as the user sees it, reached through the form's object names, shown.
struct ToolWindow
{
    ToolWindow()
    {
        connect = window.findChild<QPushButton *>(QStringLiteral("C_Verbinden"));
        refresh = window.findChild<QPushButton *>(QStringLiteral("C_Refresh"));
        port = window.findChild<QComboBox *>(QStringLiteral("C_Port"));
        firmware = window.findChild<QLineEdit *>(QStringLiteral("lineEditFirmware"));
        configuration = window.findChild<QGroupBox *>(QStringLiteral("groupBoxKonfiguration"));
        read = window.findChild<QPushButton *>(QStringLiteral("pushButtonReadSettings"));
        meterReading = window.findChild<QDoubleSpinBox *>(QStringLiteral("doubleSpinBoxBezugZaehlerstand"));
        setMeterReading = window.findChild<QPushButton *>(QStringLiteral("pushButtonSetBezugZaehlerstand"));
        address = window.findChild<QSpinBox *>(QStringLiteral("spinBoxDeviceAddress"));
        firmwareMenu = window.findChild<QAction *>(QStringLiteral("actionFirmware_Update"));
        quit = window.findChild<QAction *>(QStringLiteral("actionBeenden"));
        // These labels are told apart only by their order among the status bar's direct children.
        // With fewer than two, both pointers stay null and complete() is false.
        const auto labels = window.statusBar()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        if (labels.size() >= 2) {
            connectionLabel = labels.at(0);
            statusTextLabel = labels.at(1);
        }
        window.show();
    }

    bool complete() const
    {
        return connect && refresh && port && firmware && configuration && read && meterReading &&
               setMeterReading && address && firmwareMenu && quit && connectionLabel && statusTextLabel;
    }
    // The state is read from the button's caption; the pointer must not be null here.
    bool connected() const { return connect->text() == QStringLiteral("Verbindung trennen"); }

    QWidget *widget(const char *name) const { return window.findChild<QWidget *>(QLatin1String(name)); }
    bool shown(const char *name) const
    {
        QWidget *w = widget(name);
        // Relative to the window, so a widget inside a hidden group counts as not shown, whatever
        // the state of the window itself.
        return w && w->isVisibleTo(&window);
    }

    QStringList items() const { return portchoice::items(port); }
    // Picks the item of a Veltrana adapter's port, as the user would.
    bool choose(const QString &tty) { return portchoice::choose(port, tty); }

    // Clicks "Verbinden" (or "Verbindung trennen") with the catcher's record started afresh; returns how long
    // the slot took.
    qint64 click(BoxCatcher &catcher)
    {
        catcher.restart();
        QElapsedTimer timer;
        timer.start();
        // click() runs directly connected slots before it returns, so the time includes any
        // message box they wait on. A disabled button does nothing.
        connect->click();
        return timer.elapsed();
    }

    // Owns the widgets below; the pointers are good only as long as this object lives.
    MainWindow window;
    QPushButton *connect = nullptr;
    QPushButton *refresh = nullptr;
    QComboBox *port = nullptr;
    QLineEdit *firmware = nullptr;
    QGroupBox *configuration = nullptr;
    QPushButton *read = nullptr;
    QDoubleSpinBox *meterReading = nullptr;
    QPushButton *setMeterReading = nullptr;
    QSpinBox *address = nullptr;
    QAction *firmwareMenu = nullptr;
    QAction *quit = nullptr;
    QLabel *connectionLabel = nullptr;
    QLabel *statusTextLabel = nullptr;
};
