#include "readcommand.h"

#include "clidevice.h"
#include "readoutjson.h"

namespace {

void identity(const CliDevice &device, QJsonObject *object)
{
    object->insert(QStringLiteral("firmware"), device.firmware());
    object->insert(QStringLiteral("variant"), variantName(device.variant()));
    object->insert(QStringLiteral("protocol"), device.protocol());
}

} // namespace

namespace readcommand {

DeviceResult info(const QString &port)
{
    DeviceResult result;
    CliDevice device(port);
    if (!device.connect(&result.error))
        return result;
    identity(device, &result.json);
    result.text = readoutjson::valuesToText(result.json);
    result.ok = true;
    return result;
}

DeviceResult read(const QString &port)
{
    DeviceResult result;
    CliDevice device(port);
    if (!device.connect(&result.error))
        return result;
    identity(device, &result.json);
    QMap<QString, QString> values;
    if (!device.readSettings(&values, &result.error) ||
        !readoutjson::valuesToJson(values, &result.json, &result.error)) {
        result.json = QJsonObject(); // half a readout is no result
        return result;
    }
    result.text = readoutjson::valuesToText(result.json);
    result.ok = true;
    return result;
}

} // namespace readcommand
