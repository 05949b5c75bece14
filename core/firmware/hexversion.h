#pragma once

#include <QByteArray>
#include <QString>

// The firmware's own version text inside an Intel HEX image ("Veltrana firmware 1.06" gives "1.06"), so that
// an update can say which version it brings and check that the device comes back with it. Empty when the
// image holds no such text or is no image. Data records only, placed by their extended addresses; a gap in
// the addresses ends a text.
QString firmwareVersionInHex(const QByteArray &content);
// The same for a file; empty when it cannot be read.
QString firmwareVersionInHexFile(const QString &path);
