#pragma once

// One serial line setting as a UART sees it. Stop bits are always one here.
struct LineSetting
{
    int baud = 0;
    int dataBits = 8;
    char parity = 'N';
    friend bool operator==(const LineSetting &a, const LineSetting &b)
    {
        return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity;
    }
    friend bool operator!=(const LineSetting &a, const LineSetting &b) { return !(a == b); }
};
