#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every message that passes the logging rules while it exists, from any thread, with its category,
// and hands each on to the handler before it (the test log keeps showing them). One capture at a time.
class LogCapture
{
public:
    struct Message
    {
        QByteArray category;
        QtMsgType type;
        QString text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Message> messages() const;
    // The texts of one category's messages of one type, in the order they came.
    QStringList texts(const QByteArray &category, QtMsgType type = QtDebugMsg) const;
    void clear();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text);

    mutable QMutex m_mutex;
    QList<Message> m_messages;
    QtMessageHandler m_previous = nullptr;
};
