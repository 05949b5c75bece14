#pragma once

#include <QByteArray>

// Looks for a token in a byte stream that arrives in reads of any size: the end of one read that may begin
// the token is kept for the next.
class TokenWatch
{
public:
    explicit TokenWatch(const QByteArray &token);

    // True when the token lies in the bytes fed so far (since construction or the last reset).
    bool feed(const QByteArray &chunk);
    bool found() const { return m_found; }
    void reset();

private:
    QByteArray m_token;
    QByteArray m_carry; // at most token size - 1 bytes
    bool m_found = false;
};
