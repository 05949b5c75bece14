#pragma once

#include <QDateTime>
#include <QString>

// The monitor's clock: the system's local time, or, when VELTRANA_MONITOR_CLOCK holds a local ISO 8601
// time, a clock that starts there and runs at the real pace. Tests use it to cross midnight without waiting.
class MonitorClock
{
public:
    MonitorClock();

    QDateTime now() const;

private:
    qint64 m_shiftMs = 0;
};
