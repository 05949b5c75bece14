#include "telegramwatch.h"

#include "link/adapterpresence.h"
#include "telegram/telegramlistener.h"

#include <QElapsedTimer>

namespace {

// How often a stop is looked at while the device is quiet.
constexpr int pollMs = 100;
// How often a quiet port is looked for in the system's list: an unplug may come as silence alone.
constexpr int presenceCheckMs = 1000;
// How often the adapter is looked for while it is away.
constexpr int lookAgainMs = 500;

} // namespace

TelegramWatch::TelegramWatch(const QString &portName, const QString &serial, QObject *parent)
    : QThread(parent), m_port(portName), m_serial(serial)
{
    static const int registered = (qRegisterMetaType<ObisTelegram>(), 0);
    Q_UNUSED(registered)
}

TelegramWatch::~TelegramWatch()
{
    stop();
    wait();
}

void TelegramWatch::run()
{
    TelegramListener listener;
    QString error;
    if (!listener.open(m_port, &error)) {
        emit failed(error);
        return;
    }
    emit listening(m_port);
    QElapsedTimer lastLook;
    lastLook.start();
    while (!m_stop) {
        ObisTelegram telegram;
        QString lost;
        switch (listener.next(pollMs, &telegram, &lost)) {
        case TelegramListener::Status::Telegram:
            emit received(telegram, QDateTime::currentDateTime());
            continue;
        case TelegramListener::Status::Lost:
            break;
        case TelegramListener::Status::Quiet:
            if (lastLook.elapsed() >= presenceCheckMs) {
                lastLook.restart();
                if (!adapterpresence::portListed(m_port))
                    lost = QStringLiteral("Adapter abgezogen.");
            }
            break;
        }
        if (lost.isEmpty())
            continue;
        listener.close();
        if (m_serial.isEmpty()) {
            emit failed(lost);
            return;
        }
        emit this->lost(lost, QDateTime::currentDateTime());
        QString port;
        while (!m_stop && port.isEmpty()) {
            QThread::msleep(lookAgainMs);
            port = adapterpresence::portOfAdapter(m_serial);
            if (!port.isEmpty() && !listener.open(port, &error))
                port.clear();
        }
        if (m_stop)
            return;
        m_port = port;
        emit back(port, QDateTime::currentDateTime());
        lastLook.restart();
    }
}
