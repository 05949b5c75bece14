#include "sim/linegarble.h"

#include <algorithm>

namespace {

int parityBit(unsigned char c, char parity)
{
    int ones = 0;
    for (int bit = 0; bit < 7; ++bit)
        ones += (c >> bit) & 1;
    return parity == 'O' ? !(ones & 1) : (ones & 1);
}

// Same speed: the character arrives, its bits read with the tool's framing.
char sameSpeed(unsigned char c, const LineSetting &device, const LineSetting &tool)
{
    if (device.dataBits == 7 && tool.dataBits == 8)
        return char((c & 0x7f) | (parityBit(c, device.parity) << 7));
    if (device.dataBits == 8 && tool.dataBits == 7) {
        const int sentAsParity = (c >> 7) & 1;
        return sentAsParity == parityBit(c, tool.parity) ? char(c & 0x7f) : '\0';
    }
    if (device.parity != tool.parity && tool.parity != 'N')
        return parityBit(c, device.parity) == parityBit(c, tool.parity) ? char(c & 0x7f) : '\0';
    return char(c & 0x7f);
}

} // namespace

QByteArray garbledOnLine(const QByteArray &bytes, const LineSetting &device, const LineSetting &tool)
{
    QByteArray out;
    if (tool.baud <= 0 || device.baud <= 0)
        return out;
    if (tool.baud == device.baud) {
        for (char ch : bytes)
            out.append(sameSpeed(static_cast<unsigned char>(ch), device, tool));
        return out;
    }
    if (tool.baud < device.baud) // many fast characters blur into one broken slow one
        return QByteArray(std::max(1, int(qint64(bytes.size()) * tool.baud / device.baud)), '\0');
    return QByteArray(bytes.size(), '\0'); // each slow start bit reads as a NUL with a framing error
}
