#include "clidevice.h"

#include "link/devicesession.h"
#include "link/devicevariant.h"
#include "settings/readtable.h"
#include "settings/writetable.h"

CliDevice::CliDevice(const QString &port) : m_session(std::make_unique<DeviceSession>()), m_portName(port) {}

CliDevice::~CliDevice() = default;

bool CliDevice::connect(QString *error)
{
    const ConnectResult result = m_session->connectDevice(m_portName);
    m_silent = result.status == ConnectResult::NoReply;
    switch (result.status) {
    case ConnectResult::Connected:
        return true;
    case ConnectResult::OpenFailed:
        *error = QStringLiteral("COM-Port konnte nicht geöffnet werden. ") + result.errorText;
        return false;
    case ConnectResult::NoReply:
        break;
    }
    *error = QStringLiteral("Keine Verbindung zur Veltrana!");
    return false;
}

QString CliDevice::firmware() const
{
    return m_session->version().shownVersion;
}

DeviceVariant CliDevice::variant() const
{
    return m_session->variant();
}

int CliDevice::protocol() const
{
    return m_session->lineSetting();
}

void CliDevice::describe(DeviceResult *result) const
{
    result->variant = variantName(variant());
    result->firmwareBefore = firmware();
}

bool CliDevice::readSettings(QMap<QString, QString> *values, QString *error)
{
    const ReadoutResult result = m_session->readSettings();
    if (!result.complete) {
        const QString row = result.failedRow >= 0 && result.failedRow < readRowCount
                                ? QString::fromLatin1(readRows[result.failedRow].name)
                                : QString();
        *error = QStringLiteral("Fehler! Einstellungen konnten nicht erfolgreich gelesen werden! (%1: keine "
                                "Antwort)")
                     .arg(row);
        return false;
    }
    for (const ReadValue &value : result.values)
        values->insert(value.name, value.text);
    return true;
}

WriteStatus CliDevice::write(const SettingKey &key, const QString &valueText)
{
    return m_session->writeSetting(QString::fromLatin1(key.command->key), valueText);
}
