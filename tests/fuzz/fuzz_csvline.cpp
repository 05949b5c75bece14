// The log's CSV line on arbitrary fields: read back by an RFC 4180 reader of its own it gives the same
// fields, it ends in one CRLF, and a field goes in quotes exactly when it needs them.
//
// Input: the fields, separated by 0x1f bytes, as UTF-8 (invalid sequences become U+FFFD before the check).
#include "telegram/csvline.h"
#include "fuzzcheck.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace {

// Strict: a quote inside an unquoted field, text after a closing quote or a missing line end is a failure.
bool readLine(const QByteArray &line, QStringList *fields)
{
    if (!line.endsWith("\r\n"))
        return false;
    const QByteArray body = line.chopped(2);
    QByteArray field;
    int at = 0;
    for (;;) {
        field.clear();
        if (at < body.size() && body.at(at) == '"') {
            ++at;
            for (;;) {
                if (at >= body.size())
                    return false;
                if (body.at(at) == '"') {
                    if (at + 1 < body.size() && body.at(at + 1) == '"') {
                        field += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                field += body.at(at++);
            }
        } else {
            while (at < body.size() && body.at(at) != ',') {
                const char c = body.at(at++);
                if (c == '"' || c == '\r' || c == '\n')
                    return false;
                field += c;
            }
        }
        fields->append(QString::fromUtf8(field));
        if (at == body.size())
            return true;
        if (body.at(at) != ',')
            return false;
        ++at;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    QStringList fields;
    for (const QByteArray &part : input.split('\x1f'))
        fields << QString::fromUtf8(part);

    const QByteArray line = csvline::line(fields);
    QStringList back;
    FUZZ_CHECK(readLine(line, &back));
    FUZZ_CHECK(back == fields);

    for (const QString &text : fields) {
        const QByteArray field = csvline::field(text);
        const bool special = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                             text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
        FUZZ_CHECK(special == (field != text.toUtf8()));
        FUZZ_CHECK(!special || (field.startsWith('"') && field.endsWith('"')));
    }
    return 0;
}
