/*
 * Reports whether a token has appeared in a byte stream, even when it is split across chunks.
 */
#include "firmware/tokenwatch.h"

TokenWatch::TokenWatch(const QByteArray &t) : token(t) {}

bool TokenWatch::feed(const QByteArray &chunk)
{
    if (seen || token.isEmpty())
        return seen = true;
    QByteArray window = carry + chunk;
    if (window.contains(token)) {
        carry.clear();
        return seen = true;
    }
    // A 4-byte token keeps 3 bytes.
    carry = window.right(token.size() - 1);
    return false;
}

void TokenWatch::reset()
{
    carry.clear();
    seen = false;
}
