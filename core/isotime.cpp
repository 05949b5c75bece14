#include "isotime.h"

namespace isotime {

QString text(const QDateTime &time, Precision precision)
{
    // A local time prints without its offset; the same moment at a fixed offset prints with it.
    const QDateTime local = time.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc())
        .toString(precision == Precision::Milliseconds ? Qt::ISODateWithMs : Qt::ISODate);
}

} // namespace isotime
