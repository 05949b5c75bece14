#pragma once

#include <QString>

// Texts more than one window shows or compares; the connect button's caption doubles as its state.
namespace WindowTexts {

inline const QString messageTitle = QStringLiteral("Veltrana Configtool");
inline const QString connectCaption = QStringLiteral("Verbinden");
inline const QString disconnectCaption = QStringLiteral("Verbindung trennen");

// The outcome of a setting written, from the main window's Set buttons and the live view's protocol switch.
inline const QString writeAccepted = QStringLiteral("Einstellung wurde erfolgreich gesetzt.");
inline const QString writeRefused = QStringLiteral("Wert konnte nicht gesetzt werden! VALUE_NOT_VALID");
inline const QString writeNoReply = QStringLiteral("Wert konnte nicht gesetzt werden! NO REPLY/TIMEOUT");

} // namespace WindowTexts
