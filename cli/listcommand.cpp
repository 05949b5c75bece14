/*
 * Finds the Veltrana ports and prints them as a table or as JSON. run() gets the list from
 * veltranaPorts(), has format() turn it into bytes and writes those to stdout; a failed search
 * goes to stderr with the usage error's status.
 */
#include "listcommand.h"

#include "clioutput.h"
#include "link/gasports.h"
#include "link/serialinfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace listcommand {

bool veltranaPorts(QList<PortEntry> *ports, QString *error)
{
    serialinfo discovery;
    bool missing = false;
    // Set before the search, which reports a missing library only through this callback, not by
    // its return value.
    discovery.setLibraryMissingHandler([&missing] { missing = true; });
    QList<PortEntry> portList;
    *ports = gasPorts(discovery, portList);
    // The list has been overwritten by now, even when false is returned.
    if (missing) {
        *error = serialinfo::missingLibraryText();
        return false;
    }
    return true;
}

QByteArray format(const QList<PortEntry> &ports, bool asJson)
{
    // No ports give an empty array here, and empty text below.
    if (asJson) {
        QJsonArray array;
        for (const PortEntry &entry : ports) {
            QJsonObject object;
            object.insert(QStringLiteral("port"), entry.portName);
            object.insert(QStringLiteral("serial"), entry.serialNumber);
            object.insert(QStringLiteral("serial_number"), entry.serialNumber); // the key before "serial"
            object.insert(QStringLiteral("description"), entry.description);
            array.append(object);
        }
        return QJsonDocument(array).toJson(QJsonDocument::Indented);
    }
    QString text;
    // Negative widths align left; a longer name is not cut but shifts its row.
    for (const PortEntry &entry : ports)
        text += QStringLiteral("%1  %2  %3\n")
                    .arg(entry.portName, -12)
                    .arg(entry.serialNumber, -16)
                    .arg(entry.description);
    return text.toUtf8();
}

int run(const CliOptions &options, const QStringList &)
{
    const bool asJson = options.json;
    QList<PortEntry> ports;
    QString error;
    if (!veltranaPorts(&ports, &error)) {
        std::fprintf(stderr, "%s\n", clioutput::errorLine(QString(), error).toUtf8().constData());
        return clioutput::UsageError;
    }
    const QByteArray text = format(ports, asJson);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    // The count is for people only: a pipe gets just the port lines.
    if (!asJson && clioutput::stdoutIsTerminal())
        std::printf("%d Veltrana-Port(s) gefunden.\n", int(ports.size()));
    return clioutput::Success;
}

} // namespace listcommand
