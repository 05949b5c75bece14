/*
 * Holds the table of write commands with two lookups on it, builds the frame for a write and tells
 * which line setting follows a protocol change. The lookups return pointers into the constant
 * table, so they stay valid and are not the caller's to free.
 */
#include "settings/writetable.h"

const WriteCommand writeCommands[writeCommandCount] = {
    {"METERPROTOCOL", "protocol", "/?!SETMETERPROTOCOL!", "Schreibe Protokoll..."},
    {"300IMP", "impulses", "/?!SET300IMP!", "Schreibe 3.0.0 Impulse..."},
    {"300CNT", "meter_reading", "/?!SET300CNT!", "Schreibe 3.0.0 Zählerstand..."},
    {"SETDEVADDR", "address", "/?!SETDEVADDR!", "Schreibe Geräteadresse..."},
    {"SETWIFICHANNEL", "channel", "/?!SETWIFICHANNEL!", "Schreibe Funk Kanal..."},
    {"SETWIFITXPOWER", "tx_power", "/?!SETWIFITXPOWER!", "Schreibe Funk Sendeleistung..."},
    {"SETWIFIGAIN", "rx_gain", "/?!SETWIFIGAIN!", "Schreibe Funk Gain..."},
};

const WriteCommand *findWriteCommand(const QString &key)
{
    for (const WriteCommand &command : writeCommands) {
        if (key == QLatin1String(command.key))
            return &command;
    }
    return nullptr;
}

const WriteCommand *findWriteCommandByName(const QString &name)
{
    for (const WriteCommand &command : writeCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

// The value goes out unchecked, so it should have passed its range check before. Channel "4" gives
// "/?!SETWIFICHANNEL!4".
QByteArray writeFrame(const WriteCommand &command, const QString &value)
{
    return QByteArray(command.prefix) + value.toLatin1();
}

int lineSettingAfterWrite(const QString &key, const QString &value)
{
    // Compares the setting key, so the plain name "protocol" gives -1 too.
    if (key != QLatin1String("METERPROTOCOL"))
        return -1;
    if (value == QLatin1String("0") || value == QLatin1String("1") || value == QLatin1String("2"))
        return value.toInt();
    return -1;
}
