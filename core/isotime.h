#pragma once

#include <QDateTime>
#include <QString>

// Times in files and messages: ISO 8601 in local time with its UTC offset written out
// ("2026-12-16T21:30:00+01:00", "Z" where the offset is zero), so that a record read elsewhere or after a
// clock change still names one moment.
namespace isotime {

enum class Precision
{
    Seconds,
    Milliseconds
};

QString text(const QDateTime &time, Precision precision = Precision::Seconds);

} // namespace isotime
