#pragma once

#include "telegram/obistelegram.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>

Q_DECLARE_METATYPE(ObisTelegram)

// The live view's listener in a thread of its own, as the monitor listens: the telegram listener on the
// adapter's port, a look into the system's port list once a second while it is quiet, and, when the adapter
// goes and its serial number is known, a look for it every half second under whatever port it comes back.
// The listener's port lives and dies in this thread; the window hears of it only through the signals.
class TelegramWatch : public QThread
{
    Q_OBJECT

public:
    TelegramWatch(const QString &portName, const QString &serial, QObject *parent = nullptr);
    // Stops and waits for the thread.
    ~TelegramWatch() override;

    // Asks the thread to end; it does within a tenth of a second.
    void stop() { m_stop = true; }

signals:
    void listening(const QString &portName);
    void failed(const QString &reason); // the port did not open, or went without a serial to follow it by
    void received(const ObisTelegram &telegram, const QDateTime &time);
    void lost(const QString &reason, const QDateTime &went);
    void back(const QString &portName, const QDateTime &time);

protected:
    void run() override;

private:
    QString m_port;
    const QString m_serial;
    std::atomic<bool> m_stop{false};
};
