/*
 * Searches the kept tail joined to each new chunk; once found, it stays found until reset.
 */
#include "firmware/tokenwatch.h"

TokenWatch::TokenWatch(const QByteArray &token) : m_token(token) {}

bool TokenWatch::feed(const QByteArray &chunk)
{
    if (m_found || m_token.isEmpty())
        return m_found = true;
    QByteArray window = m_carry + chunk;
    if (window.contains(m_token)) {
        m_carry.clear();
        return m_found = true;
    }
    // For a five-byte token four bytes stay, enough for any split.
    m_carry = window.right(m_token.size() - 1);
    return false;
}

void TokenWatch::reset()
{
    m_carry.clear();
    m_found = false;
}
