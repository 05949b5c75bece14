#pragma once

#include "deviceresult.h"
#include "settings/settingkeys.h"

#include <QMap>
#include <QString>

#include <memory>

class DeviceSession;
enum class WriteStatus;

// One Veltrana as the commands use it: a thin face of the device core's session. Made, used and destroyed in
// one thread.
class CliDevice
{
public:
    explicit CliDevice(const QString &port);
    ~CliDevice();
    CliDevice(const CliDevice &) = delete;
    CliDevice &operator=(const CliDevice &) = delete;

    // Opens the port and identifies the device as the window connects; a German reason when it fails.
    bool connect(QString *error);
    // After a failed connect: the port opened, but nothing answered on any line setting.
    bool wasSilent() const { return m_silent; }
    QString firmware() const; // the version as the window shows it, without the variant letters
    DeviceVariant variant() const;
    int protocol() const; // the line setting the device answered on, 0 to 2
    // After connect(): the variant and firmware into the result's report fields.
    void describe(DeviceResult *result) const;

    // The rows the readout reads for the variant, by JSON key, as the device sent them.
    bool readSettings(QMap<QString, QString> *values, QString *error);
    // One write with the designed attempts; an accepted protocol change moves the port's line setting.
    WriteStatus write(const SettingKey &key, const QString &valueText);

private:
    std::unique_ptr<DeviceSession> m_session;
    QString m_portName;
    bool m_silent = false;
};
