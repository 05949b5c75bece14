#include "firmware/lineanswer.h"

namespace {

const char ackByte = '\x06';
const QByteArray pageWritten("WRT_P");

} // namespace

LineAnswer judgeLineAnswer(const QByteArray &collected)
{
    if (collected.contains(ackByte) || collected.contains(pageWritten))
        return LineAnswer::Acknowledged;
    if (collected.isEmpty())
        return LineAnswer::Pending;
    // Only the end can still grow into the token: its longest beginning of "WRT_P" that is not all of it.
    for (int length = pageWritten.size() - 1; length > 0; --length) {
        if (collected.endsWith(pageWritten.left(length)))
            return LineAnswer::Pending;
    }
    return LineAnswer::Refused;
}
