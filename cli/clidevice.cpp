/*
 * Passes the commands' calls on to one DeviceSession and turns its connect result into a German
 * message. connect() comes first; the variant, firmware and line setting are then asked from the
 * session at each call, not stored here.
 */
#include "clidevice.h"

#include "flashjob/writeback.h"
#include "link/devicesession.h"
#include "link/devicevariant.h"
#include "settings/writetable.h"

CliDevice::CliDevice(const QString &port) : m_session(std::make_unique<DeviceSession>()), m_portName(port) {}

// Defined here because unique_ptr needs the complete DeviceSession to delete it, and the header
// only declares that class.
CliDevice::~CliDevice() = default;

bool CliDevice::connect(QString *error)
{
    const ConnectResult result = m_session->connectDevice(m_portName);
    // Set on every attempt, so a later connect() clears an earlier silence.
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
    return writeback::readValues(*m_session, values, error);
}

WriteStatus CliDevice::write(const SettingKey &key, const QString &valueText)
{
    // The session gets the command's key, not key.name().
    return m_session->writeSetting(QString::fromLatin1(key.command->key), valueText);
}
