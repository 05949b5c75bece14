#pragma once

#include "link/devicevariant.h"

// The settings readout, one row per setting, always walked in this order.
struct ReadRow
{
    const char *name;       // plain name, as scripts use it ("meter_reading")
    const char *frame;      // read command, sent as is
    const char *statusText; // shown while the row is read
    bool radio;             // rows a basic device has no use for
};

constexpr int readRowCount = 8;
extern const ReadRow readRows[readRowCount];

enum ReadRowIndex
{
    protocolRow,
    impulsesRow,
    meterReadingRow,
    flowRow,
    addressRow,
    channelRow,
    txPowerRow,
    rxGainRow
};

// Whether the readout asks a device of this variant for the row: the WS variant has no impulse constant, a
// basic device no radio.
bool isRowRead(int index, DeviceVariant variant);
