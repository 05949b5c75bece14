/*
 * Reads a serial port into an ObisReader and hands the finished telegrams out one per call. next()
 * empties the reader's queue first, then looks whether the port is open, and only then waits for
 * bytes. When the port fails it is closed at once and the reason kept, so later calls go on
 * reporting it until open() is called again.
 */
#include "telegram/telegramlistener.h"

#include "link/commandlink.h"
#include "logcategories.h"

#include <QElapsedTimer>
#include <QSerialPort>

#include <optional>
#include <utility>

namespace {

// Meter protocol 2 sends on line setting 2.
constexpr int telegramLineSetting = 2;

bool portFailed(const QSerialPort &port)
{
    // A wait that ran out leaves TimeoutError behind: that is silence, not a fault.
    return port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError;
}

} // namespace

TelegramListener::TelegramListener() = default;

TelegramListener::~TelegramListener()
{
    close();
}

bool TelegramListener::open(const QString &portName, QString *error)
{
    // Also empties the reader, so half a telegram from the earlier port cannot run into the first
    // bytes of this one.
    close();
    m_lostReason.clear();
    if (!m_port)
        m_port = std::make_unique<QSerialPort>();
    m_port->setPortName(portName);
    commandlink::applyLineSetting(*m_port, telegramLineSetting);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    if (!m_port->open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Port konnte nicht geöffnet werden: %1").arg(m_port->errorString());
        qCWarning(lcTelegram, "%s: not opened (%s)", qPrintable(portName), qPrintable(m_port->errorString()));
        // Kept so that next() after a failed open() can say why there is no port.
        m_lostReason = *error;
        return false;
    }
    m_lowLatency.enable(*m_port);
    qCDebug(lcTelegram, "%s: listening on line setting %d", qPrintable(portName), telegramLineSetting);
    return true;
}

TelegramListener::Status TelegramListener::next(int waitMs, ObisTelegram *telegram, QString *error)
{
    const auto handOut = [this, telegram] {
        std::optional<ObisTelegram> complete = m_reader.next();
        if (!complete)
            return false;
        qCDebug(lcTelegram, "%s: telegram /%s with %d values", qPrintable(m_port->portName()),
                qPrintable(complete->identification), int(complete->values.size()));
        *telegram = std::move(*complete);
        return true;
    };
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (handOut())
            return Status::Telegram;
        if (!isOpen()) {
            *error = m_lostReason;
            return Status::Lost;
        }
        const qint64 left = waitMs - waited.elapsed();
        // Bytes already buffered are taken without waiting, so a wait of 0 still reads them. The
        // test for left > 0 matters because Qt takes -1 as a wait without end.
        if (m_port->bytesAvailable() > 0 || (left > 0 && m_port->waitForReadyRead(int(left)))) {
            const long long failedBefore = m_reader.checkFailures();
            m_reader.feed(m_port->readAll());
            if (m_reader.checkFailures() != failedBefore)
                qCInfo(lcTelegram, "%s: telegram with a wrong block check dropped",
                       qPrintable(m_port->portName()));
            // A device that never stops sending still gets its caller back once the wait is over.
            if (left > 0)
                continue;
            return handOut() ? Status::Telegram : Status::Quiet;
        }
        if (portFailed(*m_port)) {
            m_lostReason = QStringLiteral("Verbindung verloren: %1").arg(m_port->errorString());
            qCWarning(lcTelegram, "%s: lost (%s)", qPrintable(m_port->portName()),
                      qPrintable(m_port->errorString()));
            // The reason has to be stored before this, as closing a Qt device resets its error
            // string.
            close();
            *error = m_lostReason;
            return Status::Lost;
        }
        if (left <= 0)
            return Status::Quiet;
    }
}

void TelegramListener::close()
{
    if (!m_port)
        return;
    // A repeated close() gets here with the port already closed, because m_port is kept for the
    // next open().
    m_lowLatency.restore(*m_port);
    // After a cable pull Qt still calls the port open; closing it is what lets go of the device.
    if (m_port->isOpen()) {
        m_port->close();
        qCDebug(lcTelegram, "%s: closed", qPrintable(m_port->portName()));
    }
    // Added up before the reader is replaced, or its count would be lost. With 3 from earlier
    // ports and 2 in the reader, checkFailures() says 5 before and after.
    m_checkFailures += m_reader.checkFailures();
    m_reader = ObisReader();
}

bool TelegramListener::isOpen() const
{
    return m_port && m_port->isOpen();
}
