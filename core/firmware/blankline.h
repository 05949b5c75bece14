#pragma once

#include <QByteArray>
#include <QString>

// A line of a firmware file that holds no record: nothing but blanks, tabs and carriage returns. The file
// check passes over such lines and the worker never sends them (the bootloader would have nothing to answer).
inline bool isBlankChar(uint c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool isBlankLine(const QByteArray &line)
{
    for (const char c : line) {
        if (!isBlankChar(uchar(c)))
            return false;
    }
    return true;
}

inline bool isBlankLine(const QString &line)
{
    for (const QChar c : line) {
        if (!isBlankChar(c.unicode()))
            return false;
    }
    return true;
}
