/*
 * Turns the results of a command's devices into what users and scripts see: text or one JSON
 * document on standard output, a line per failure on standard error, and an exit status. print is
 * the main path: standard output first, then the failures, then the summary at a terminal, with
 * the status from exitCode. No state is kept between calls.
 */
#include "clioutput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

#include <unistd.h>

namespace clioutput {

QString errorLine(const QString &port, const QString &reason)
{
    // One line each, whatever the reason carries.
    QString line = port.isEmpty() ? reason : port + QStringLiteral(": ") + reason;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

QString deviceName(const QString &port, const QString &serial)
{
    // Both values go into one arg call, so a %1 or %2 inside the port name is not replaced a
    // second time.
    return serial.isEmpty() ? port : QStringLiteral("%1 (%2)").arg(port, serial);
}

QString errorLine(const DeviceResult &result)
{
    return errorLine(deviceName(result.port, result.serial), result.error);
}

QString summaryLine(const QList<DeviceResult> &results)
{
    QStringList failed;
    for (const DeviceResult &result : results) {
        if (!result.ok)
            failed << result.port;
    }
    // With 3 results and 1 failed this starts "2 von 3 Geräten erfolgreich."; the singular needs a
    // total of exactly 1, so an empty list reads "0 von 0 Geräten".
    QString line = QStringLiteral("%1 von %2 %3 erfolgreich.")
                       .arg(results.size() - failed.size())
                       .arg(results.size())
                       .arg(results.size() == 1 ? QStringLiteral("Gerät") : QStringLiteral("Geräten"));
    if (!failed.isEmpty())
        line += QStringLiteral(" Fehlgeschlagen: %1.").arg(failed.join(QStringLiteral(", ")));
    return line;
}

QByteArray json(const QList<DeviceResult> &results, bool manyDevices)
{
    QJsonArray array;
    for (const DeviceResult &result : results) {
        QJsonObject object = result.json;
        object.insert(QStringLiteral("port"), result.port);
        object.insert(QStringLiteral("serial"), result.serial);
        if (!result.ok)
            object.insert(QStringLiteral("error"), result.error);
        array.append(object);
    }
    // No results give an empty array even when one device was asked for, as there is no object to
    // return.
    if (!manyDevices && array.size() == 1)
        return QJsonDocument(array.first().toObject()).toJson(QJsonDocument::Indented);
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

int exitCode(const QList<DeviceResult> &results)
{
    for (const DeviceResult &result : results) {
        if (!result.ok)
            return DeviceFailed;
    }
    return Success;
}

int printUsageError(const QString &reason)
{
    std::fprintf(stderr, "veltrana-cli: %s\n", reason.toUtf8().constData());
    return UsageError;
}

QString discardHint()
{
    return QStringLiteral(" (--discard-pending schließt den offenen Eintrag, die Sicherungsdatei bleibt)");
}

QString pendingDiscardedLine()
{
    return QStringLiteral("Offener Eintrag geschlossen (--discard-pending), die Sicherungsdatei bleibt.\n");
}

QString backupInFutureLine(const QString &backup)
{
    return QStringLiteral(
               "Sicherung mit einer Zeit in der Zukunft: %1; die Zeit seit der Sicherung zählt als 0.\n")
        .arg(backup);
}

bool stdoutIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

int print(const QList<DeviceResult> &results, bool asJson, bool manyDevices)
{
    if (asJson) {
        const QByteArray document = json(results, manyDevices);
        std::fwrite(document.constData(), 1, size_t(document.size()), stdout);
    } else {
        for (const DeviceResult &result : results) {
            QString text = result.text;
            // A device without text gets no heading; its failure, if any, still shows on standard
            // error.
            if (manyDevices && !text.isEmpty())
                text.prepend(QStringLiteral("== %1\n").arg(result.port));
            std::fputs(text.toUtf8().constData(), stdout);
        }
    }
    // Standard output may be buffered: flushed here, the results come before the failures when
    // both streams go to the same place.
    std::fflush(stdout);
    for (const DeviceResult &result : results) {
        if (!result.ok)
            std::fprintf(stderr, "%s\n", errorLine(result).toUtf8().constData());
    }
    std::fflush(stderr);
    // Only at a terminal, so that redirected output, JSON above all, holds nothing but the
    // results.
    if (stdoutIsTerminal())
        std::printf("%s\n", summaryLine(results).toUtf8().constData());
    return exitCode(results);
}

} // namespace clioutput
