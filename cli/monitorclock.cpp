/*
 * Computes an offset from system time once, at construction, and adds it to each reading.
 */
#include "monitorclock.h"

#include "isotime.h"

#include <QByteArray>

MonitorClock::MonitorClock()
{
    const QByteArray start = qgetenv("VELTRANA_MONITOR_CLOCK");
    if (start.isEmpty())
        return;
    // Text that does not parse leaves the shift at 0, plain system time.
    QDateTime wanted = QDateTime::fromString(QString::fromLatin1(start), Qt::ISODateWithMs);
    if (wanted.isValid())
        m_shiftMs = QDateTime::currentDateTime().msecsTo(wanted);
}

QDateTime MonitorClock::now() const
{
    return QDateTime::currentDateTime().addMSecs(m_shiftMs);
}
