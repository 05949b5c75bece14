#pragma once

#include <QDateTime>
#include <QString>

// One line of the monitor's log: a value of a telegram, or a gap (code "gap", value the moment the adapter
// went, time the moment it came back).
struct LogRecord
{
    QDateTime time;
    QString serial;
    QString port;
    QString identification;
    QString code;
    QString value;
    QString unit;
};
