#include "settings/readtable.h"

const ReadRow readRows[readRowCount] = {
    {"protocol", "/?!METERPROTOCOL!", "Lese Protokoll...", false},
    {"impulses", "/?!300IMP!", "Lese 3.0.0 Impulse...", false},
    {"meter_reading", "/?!300CNT!", "Lese 3.0.0 Zählerstand...", false},
    {"flow", "/?!170POW!", "Lese 1.7.0 m3/h...", false},
    {"address", "/?!DEVADDR!", "Lese Geräteadresse...", true},
    {"channel", "/?!WIFICHANNEL!", "Lese Funk Kanal...", true},
    {"tx_power", "/?!WIFITXPOWER!", "Lese Funk Sendeleistung...", true},
    {"rx_gain", "/?!WIFIGAIN!", "Lese Funk Gain...", true},
};

bool isRowRead(int index, DeviceVariant variant)
{
    if (index < 0 || index >= readRowCount)
        return false;
    if (variant == DeviceVariant::WS && index == impulsesRow)
        return false;
    // A basic device gets no radio reads at all: an unread reply would stay in the port.
    return !(variant == DeviceVariant::Basic && readRows[index].radio);
}
