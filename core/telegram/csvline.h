#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace csvline {

// One field as RFC 4180 has it: quoted when it holds a comma, a quote, CR or LF (quotes doubled inside),
// else as it is; UTF-8.
QByteArray field(const QString &text);
// The fields joined by commas, ended by CRLF.
QByteArray line(const QStringList &fields);

} // namespace csvline
