/*
 * Builds CSV rows by passing each text through field() before line() joins them, so a comma inside
 * a value is not taken for a column break.
 */
#include "telegram/csvline.h"

namespace csvline {

QByteArray field(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    bool quote = false;
    for (const char c : bytes) {
        // Looking at single bytes is enough: UTF-8 uses only bytes above 0x7F for other
        // characters.
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            quote = true;
            break;
        }
    }
    if (!quote)
        return bytes;
    QByteArray quoted;
    quoted.reserve(bytes.size() + 2);
    quoted += '"';
    for (const char c : bytes) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

QByteArray line(const QStringList &fields)
{
    QByteArray text;
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0)
            text += ',';
        text += field(fields.at(i));
    }
    text += "\r\n";
    return text;
}

} // namespace csvline
