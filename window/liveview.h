#pragma once

#include "link/devicesession.h"
#include "plotseries.h"
#include "telegram/telegramlog.h"

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <memory>

class TelegramWatch;
class Ui_LiveView;

// The meter's readings as they come: a device on protocol 2 sends a telegram every few seconds; the window
// shows the meter reading and the flow of the last one, draws both over the last hours, records them into the
// monitor's CSV file on request and follows its adapter through an unplug. It has the port to itself while it
// is open.
class LiveView : public QDialog
{
    Q_OBJECT

public:
    // `serial`: the adapter's serial number, by which it is found again after an unplug (empty: not
    // followed).
    LiveView(const QString &portName, const QString &serial, QWidget *parent = nullptr);
    ~LiveView() override;

    // Test seams: the history drawn, and the port listened to now.
    PlotSeries &readingSeries() { return m_reading; }
    PlotSeries &flowSeries() { return m_flow; }
    QString currentPort() const { return m_port; }

private slots:
    void on_pushButtonProtocol_clicked();
    void on_pushButtonRecord_clicked();
    void on_pushButtonClose_clicked();
    void on_comboBoxSpan_currentIndexChanged(int index);

private:
    void start();
    void listen();
    void take(const ObisTelegram &telegram, const QDateTime &now);
    void lose(const QString &reason, const QDateTime &went);
    void cameBack(const QString &portName, const QDateTime &time);
    void stopListening(const QString &reason);
    void showStatus(const QString &text);
    void showDevice();
    void refreshPlots();
    void startRecording();
    void stopRecording();

    Ui_LiveView *ui;
    QString m_port;
    const QString m_serial;
    bool m_waiting = false;  // listening, no telegram yet
    DeviceSession m_session; // identifies the device and switches its protocol; closed while listening
    std::unique_ptr<TelegramWatch> m_watch;
    QDateTime m_went;
    QString m_firmware;
    QString m_identification;
    PlotSeries m_reading;
    PlotSeries m_flow;
    std::unique_ptr<TelegramLog> m_log;
};
