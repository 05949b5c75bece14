#pragma once

#include "mainwindow.h"

#include "boxcatcher.h"
#include "devicebench.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLabel;
class QWidget;

// A real MainWindow talking to the simulated device on a bench adapter. Clicks run through click(), which
// closes every message box the slot opens and records what the window showed at each event pass.
class SettingsBench
{
public:
    using Box = BoxCatcher::Box; // atMs counts from the click
    // The window as an event pass inside a slot saw it.
    struct Pass
    {
        QString statusText;
        bool waitCursor = false;
        bool readButtonEnabled = false;
        bool operator==(const Pass &other) const
        {
            return statusText == other.statusText && waitCursor == other.waitCursor &&
                   readButtonEnabled == other.readButtonEnabled;
        }
    };
    struct TimedFrame
    {
        qint64 ns = 0; // steady clock
        QByteArray frame;
    };
    // The eight controls a readout fills.
    struct Controls
    {
        int protocolIndex = 0;
        QString impulseText;
        double meterReading = 0.0;
        double flow = 0.0;
        int address = 1;
        int channelIndex = 0;
        int txPowerIndex = 0;
        int gainIndex = 0;
        bool operator==(const Controls &other) const;
        QString describe() const;
    };
    struct ClickResult
    {
        QList<Box> boxes;
        QList<Pass> passes; // consecutive equal passes merged
        QStringList debugMessages;
        qint64 elapsedMs = 0;
    };

    explicit SettingsBench(const QString &ttyName, const SimDevice::State &state = SimDevice::State());
    ~SettingsBench();

    bool isReady() const { return m_ready; }
    SimDevice &device() { return *m_bench.device(); }
    MainWindow &window() { return *m_mainWindow; }

    template <class T> T *widget(const char *objectName) const;
    QLabel *statusTextLabel() const;
    QString connectCaption() const;
    Controls controls() const;
    void setControls(const Controls &controls);
    // What a readout of every row should leave in the controls for this device state.
    static Controls controlsFor(const SimDevice::State &state);
    // The set buttons; all enabled or all disabled, else false.
    bool setButtonsEnabled(bool enabled) const;

    // Refresh, choose our adapter and press C_Verbinden; true when the window says it is connected.
    bool connectDevice();
    // Press C_Verbinden while connected.
    bool disconnectDevice();
    // Disconnect if needed, give the device a new state and connect again.
    bool reconnect(const SimDevice::State &state);

    // Replies by frame; frames the function leaves alone (std::nullopt) get the device's normal answer.
    void setResponder(SimDevice::Responder responder);
    QList<TimedFrame> timedFrames() const;
    void clearFrames();

    // Called at every event pass while click() runs (e.g. to press C_Verbinden inside a readout).
    void setOnPass(std::function<void(const Pass &)> onPass) { m_passHook = std::move(onPass); }

    ClickResult click(const char *buttonName);

private:
    Pass snapshot() const;

    bool m_ready = false;
    DeviceBench m_bench;
    std::unique_ptr<MainWindow> m_mainWindow; // goes before the m_bench: the window closes its port first
    std::function<void(const Pass &)> m_passHook;

    mutable QMutex m_frameMutex;
    QList<TimedFrame> m_frameLog;
    SimDevice::Responder m_responder;
};

template <class T> T *SettingsBench::widget(const char *objectName) const
{
    return m_mainWindow->findChild<T *>(QString::fromLatin1(objectName));
}
