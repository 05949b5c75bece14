#include "firmware/fwreporttext.h"

QString reportText(enum_fwupdate_t status)
{
    switch (status) {
    case FWUPDATE_DONE:
        return QStringLiteral("Update erfolgreich abgeschlossen.");
    case FWUPDATE_ERR_COMPORT:
        return QStringLiteral("COM-Port. konnte nicht geöffnet werden!");
    case FWUPDATE_ERR_FILE:
        return QStringLiteral("Fehler beim Öffnen der Firmware Datei!");
    case FWUPDATE_ERR_WRITE:
        return QStringLiteral("Fehler beim Schreiben der Firmware! Update wird abgebrochen.");
    case FWUPDATE_ERR_TIMEOUT:
        return QStringLiteral("Timeoutfehler beim Schreiben der Firmware! Update wird abgebrochen.");
    case FWUPDATE_WAITING:
    case FWUPDATE_PROGRESS:
        break;
    }
    return QString();
}
