#pragma once

#include <QString>

// Texts more than one window shows or compares; the connect button's caption doubles as its state.
namespace WindowTexts {

inline const QString messageTitle = QStringLiteral("Veltrana Configtool");
inline const QString connectCaption = QStringLiteral("Verbinden");
inline const QString disconnectCaption = QStringLiteral("Verbindung trennen");

} // namespace WindowTexts
