/*
 * Keeps a process-wide pointer to the current capture, because a Qt message handler is a plain
 * function with no object of its own. The static handler finds the capture there, stores the
 * message under its mutex and then calls the handler it replaced.
 */
#include "logcapture.h"

#include <QMutexLocker>

#include <atomic>

namespace {

std::atomic<LogCapture *> active{nullptr};

} // namespace

LogCapture::LogCapture()
{
    // Set before the handler goes in, so that the first message through it already finds its
    // capture.
    active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    active = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    LogCapture *capture = active;
    if (!capture)
        return;
    {
        QMutexLocker lock(&capture->m_mutex);
        capture->m_messages.append(Message{QByteArray(context.category ? context.category : ""), type, text});
    }
    // Called after the lock is released, so slow output here does not hold up readers of the
    // record.
    if (capture->m_previous)
        capture->m_previous(type, context, text);
}

QList<LogCapture::Message> LogCapture::messages() const
{
    QMutexLocker lock(&m_mutex);
    return m_messages;
}

QStringList LogCapture::texts(const QByteArray &category, QtMsgType type) const
{
    QMutexLocker lock(&m_mutex);
    QStringList texts;
    for (const Message &message : m_messages) {
        if (message.category == category && message.type == type)
            texts.append(message.text);
    }
    return texts;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_messages.clear();
}
