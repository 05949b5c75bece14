#pragma once

#include "link/devicevariant.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct WriteCommand;

// The settings a script may write: the window's write commands, with what the window offers for each.
struct SettingKey
{
    const WriteCommand *command;
    bool radio = false; // only the radio variants (W, WS) have it
    bool onWs = true;   // the WS variant has it (it counts no impulses and takes no meter reading)

    QString name() const; // the command's plain name: JSON key and KEY of KEY=VALUE
};

namespace settingkeys {

const QList<SettingKey> &all();
const SettingKey *find(const QString &name);

// The value text sent for `value`, or std::nullopt with a German reason in *error when the window would not
// offer it (protocol 0-2, impulses one of the list, meter_reading >= 0 with four decimals, address 1-255,
// channel 1-9, tx_power 0-3, rx_gain 0-1).
std::optional<QString> valueText(const SettingKey &key, const QString &value, QString *error);

// The values valueText() takes, where they are few enough to offer as a list (shell completion); empty for
// the meter reading and the address.
QStringList choices(const SettingKey &key);

// Whether a device of this variant has the setting.
bool offeredOn(const SettingKey &key, DeviceVariant variant);

} // namespace settingkeys
