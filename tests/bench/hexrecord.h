#pragma once

#include <QByteArray>

// An Intel HEX record (type 0 = data) with a correct checksum, for generated images.
inline QByteArray hexRecord(quint16 address, const QByteArray &data, int type = 0)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xff));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char c : qAsConst(bytes))
        sum = quint8(sum + quint8(c));
    bytes.append(char(quint8(-sum)));
    return ':' + bytes.toHex().toUpper();
}
