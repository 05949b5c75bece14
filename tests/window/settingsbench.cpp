/*
 * Drives a real main window against a simulated device and records what happens around each button
 * press. Widgets are found by object name. Connecting, disconnecting and pressing buttons go
 * through click(), which gathers message boxes, window snapshots and debug output until the slot
 * returns. Frames reaching the device pass through a responder that logs them with a time before a
 * test's own responder may answer. That log and responder share one mutex, and the debug sink has
 * another. Check isReady() first, because without a ready bench there is no window to search.
 */
#include "settingsbench.h"

#include "portchoice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QLabel>
#include <QMutexLocker>
#include <QPushButton>
#include <QStatusBar>

#include <chrono>

namespace {

// The button names the action it offers, so this caption showing means the window is connected.
const QString connectedCaption = QStringLiteral("Verbindung trennen");

// Guards debugSink, since Qt calls a message handler on whichever thread logs.
QMutex debugMutex;
// Null except while click() runs, so messages logged between clicks are not collected.
QStringList *debugSink = nullptr;
QtMessageHandler previousHandler = nullptr;

void captureDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&debugMutex);
        if (debugSink && type == QtDebugMsg)
            debugSink->append(message);
    }
    // Forwarded after the lock is released, and for every message type, so collecting hides
    // nothing from the handler that was there before.
    if (previousHandler)
        previousHandler(type, context, message);
}

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

SettingsBench::SettingsBench(const QString &ttyName, const SimDevice::State &state) : m_bench(ttyName, state)
{
    // m_mainWindow stays null here and m_ready false, so the destructor leaves the message handler
    // alone.
    if (!m_bench.isReady())
        return;
    m_bench.device()->setResponder([this](const QByteArray &frame) -> std::optional<QByteArray> {
        SimDevice::Responder current;
        {
            // The responder is copied under the lock and called after it. A responder that calls
            // setResponder() or timedFrames() would otherwise deadlock, as QMutex is not
            // recursive.
            QMutexLocker lock(&m_frameMutex);
            m_frameLog.append({steadyNs(), frame});
            current = m_responder;
        }
        if (current)
            return current(frame);
        return std::nullopt;
    });
    m_mainWindow = std::make_unique<MainWindow>();
    m_mainWindow->show();
    previousHandler = qInstallMessageHandler(captureDebug);
    m_ready = true;
}

SettingsBench::~SettingsBench()
{
    if (m_ready)
        qInstallMessageHandler(previousHandler);
    // The window closes its port before the device end goes away.
    m_mainWindow.reset();
}

QLabel *SettingsBench::statusTextLabel() const
{
    // The status bar holds the connection label and then the status text label.
    const QList<QLabel *> labels =
        m_mainWindow->statusBar()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    return labels.size() == 2 ? labels.at(1) : nullptr;
}

QString SettingsBench::connectCaption() const
{
    return widget<QPushButton>("C_Verbinden")->text();
}

bool SettingsBench::Controls::operator==(const Controls &other) const
{
    // The spin boxes hold rounded values; a tenth of their last decimal is close enough.
    return protocolIndex == other.protocolIndex && impulseText == other.impulseText &&
           qAbs(meterReading - other.meterReading) < 0.00001 && qAbs(flow - other.flow) < 0.001 &&
           address == other.address && channelIndex == other.channelIndex &&
           txPowerIndex == other.txPowerIndex && gainIndex == other.gainIndex;
}

// Prints fewer digits than operator== compares: readings 1.00001 and 1.00004 are unequal, yet both
// print as 1.0000.
QString SettingsBench::Controls::describe() const
{
    return QStringLiteral("protocol %1, impulses \"%2\", reading %3, flow %4, address %5, channel %6, "
                          "tx power %7, gain %8")
        .arg(protocolIndex)
        .arg(impulseText)
        .arg(meterReading, 0, 'f', 4)
        .arg(flow, 0, 'f', 2)
        .arg(address)
        .arg(channelIndex)
        .arg(txPowerIndex)
        .arg(gainIndex);
}

SettingsBench::Controls SettingsBench::controls() const
{
    Controls state;
    state.protocolIndex = widget<QComboBox>("comboBoxProtokoll")->currentIndex();
    state.impulseText = widget<QComboBox>("comboBoxBezugImpulse")->currentText();
    state.meterReading = widget<QDoubleSpinBox>("doubleSpinBoxBezugZaehlerstand")->value();
    state.flow = widget<QDoubleSpinBox>("doubleSpinBoxBezugWirkleistung")->value();
    state.address = widget<QSpinBox>("spinBoxDeviceAddress")->value();
    state.channelIndex = widget<QComboBox>("comboBoxWifiChannel")->currentIndex();
    state.txPowerIndex = widget<QComboBox>("comboBoxWifiTxPower")->currentIndex();
    state.gainIndex = widget<QComboBox>("comboBoxWifiGain")->currentIndex();
    return state;
}

void SettingsBench::setControls(const Controls &state)
{
    widget<QComboBox>("comboBoxProtokoll")->setCurrentIndex(state.protocolIndex);
    // On a list that is not editable, a text matching no entry leaves the selection unchanged.
    widget<QComboBox>("comboBoxBezugImpulse")->setCurrentText(state.impulseText);
    widget<QDoubleSpinBox>("doubleSpinBoxBezugZaehlerstand")->setValue(state.meterReading);
    widget<QDoubleSpinBox>("doubleSpinBoxBezugWirkleistung")->setValue(state.flow);
    widget<QSpinBox>("spinBoxDeviceAddress")->setValue(state.address);
    widget<QComboBox>("comboBoxWifiChannel")->setCurrentIndex(state.channelIndex);
    widget<QComboBox>("comboBoxWifiTxPower")->setCurrentIndex(state.txPowerIndex);
    widget<QComboBox>("comboBoxWifiGain")->setCurrentIndex(state.gainIndex);
}

SettingsBench::Controls SettingsBench::controlsFor(const SimDevice::State &state)
{
    Controls controls;
    controls.protocolIndex = state.protocol;
    controls.impulseText = QString::number(state.impulses);
    controls.meterReading = state.meterReading;
    controls.flow = state.flow;
    controls.address = state.address;
    // Channels count from 1 and list entries from 0, so channel 4 is index 3.
    controls.channelIndex = state.channel - 1;
    controls.txPowerIndex = state.txPower;
    controls.gainIndex = state.gain;
    return controls;
}

// A mix of enabled and disabled buttons gives false for either argument, so a false result for
// true does not mean that all are disabled.
bool SettingsBench::setButtonsEnabled(bool enabled) const
{
    static const char *const names[] = {"pushButtonSetProtokoll",         "pushButtonSetBezugImpulse",
                                        "pushButtonSetBezugZaehlerstand", "pushButtonSetDeviceAddress",
                                        "pushButtonSetWifiChannel",       "pushButtonSetWifiTxPower",
                                        "pushButtonSetWifiGain"};
    for (const char *name : names) {
        if (widget<QPushButton>(name)->isEnabled() != enabled)
            return false;
    }
    return true;
}

bool SettingsBench::connectDevice()
{
    widget<QPushButton>("C_Refresh")->click();
    if (!portchoice::choose(widget<QComboBox>("C_Port"), m_bench.tty()))
        return false;
    const ClickResult result = click("C_Verbinden");
    // Both are needed: a box means the window had something to report, and the caption shows
    // whether the connection stands.
    return result.boxes.isEmpty() && connectCaption() == connectedCaption;
}

bool SettingsBench::disconnectDevice()
{
    // The same button connects and disconnects, so pressing it while disconnected would open a
    // connection instead.
    if (connectCaption() != connectedCaption)
        return true;
    const ClickResult result = click("C_Verbinden");
    return result.boxes.isEmpty() && connectCaption() != connectedCaption;
}

bool SettingsBench::reconnect(const SimDevice::State &state)
{
    if (!disconnectDevice())
        return false;
    // Set between the two connections, so the new session starts with this state and the old one
    // does not see it.
    m_bench.device()->setState(state);
    return connectDevice();
}

void SettingsBench::setResponder(SimDevice::Responder newResponder)
{
    QMutexLocker lock(&m_frameMutex);
    // Applies from the next frame; one already being answered keeps the copy it took.
    m_responder = std::move(newResponder);
}

QList<SettingsBench::TimedFrame> SettingsBench::timedFrames() const
{
    QMutexLocker lock(&m_frameMutex);
    return m_frameLog;
}

void SettingsBench::clearFrames()
{
    {
        QMutexLocker lock(&m_frameMutex);
        m_frameLog.clear();
    }
    m_bench.device()->clearFrames();
}

SettingsBench::Pass SettingsBench::snapshot() const
{
    Pass pass;
    if (QLabel *label = statusTextLabel())
        pass.statusText = label->text();
    // Null when no override cursor is set, which counts as no wait cursor.
    const QCursor *cursor = QGuiApplication::overrideCursor();
    pass.waitCursor = cursor && cursor->shape() == Qt::WaitCursor;
    pass.readButtonEnabled = widget<QPushButton>("pushButtonReadSettings")->isEnabled();
    return pass;
}

// Blocks until the button's slot returns. A missing button gives an empty result, the same as a
// press that opened no box, so callers should also check its effect.
SettingsBench::ClickResult SettingsBench::click(const char *buttonName)
{
    ClickResult result;
    QAbstractButton *button = widget<QAbstractButton>(buttonName);
    if (!button)
        return result;

    // At every event pass: the slot's own processEvents calls and the boxes' loops.
    BoxCatcher catcher;
    catcher.setInterval(0);
    catcher.setOnLook([&] {
        const Pass pass = snapshot();
        // Compared only with the last entry, so passes A, A, B, A are stored as A, B, A. The hook
        // below still runs for merged passes.
        if (result.passes.isEmpty() || !(result.passes.last() == pass))
            result.passes.append(pass);
        if (m_passHook)
            m_passHook(pass);
    });

    {
        QMutexLocker lock(&debugMutex);
        // Points into the local result, so it must be cleared before this function returns.
        debugSink = &result.debugMessages;
    }
    QElapsedTimer clock;
    clock.start();
    catcher.restart();
    // Does nothing on a disabled button, which leaves the boxes empty.
    button->click();
    result.elapsedMs = clock.elapsed();
    result.boxes = catcher.boxes;
    {
        QMutexLocker lock(&debugMutex);
        debugSink = nullptr;
    }
    return result;
}
