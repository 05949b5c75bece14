/*
 * Content that passes the hex check is unpacked into a map sorted by absolute address, then
 * flattened into one run of bytes that is searched for the marker. The order of records in the
 * text therefore does not matter, and a marker split across two records is still found. A failed
 * check or a missing marker gives an empty string.
 */
#include "firmware/hexversion.h"

#include "firmware/hexfilecheck.h"

#include <QFile>
#include <QMap>

#include <cctype>

namespace {

const QByteArray marker("Veltrana firmware ");

// Byte by absolute address, from the data records (types 02 and 04 move the base).
QMap<quint32, char> imageBytes(const QByteArray &content)
{
    QMap<quint32, char> bytes;
    quint32 base = 0;
    for (QByteArray line : content.split('\n')) {
        line = line.trimmed();
        if (!line.startsWith(':'))
            continue;
        const QByteArray record = QByteArray::fromHex(line.mid(1));
        // Five bytes surround the data: length, two of address, type and checksum. The size test
        // comes first so that at(0) is never read from an empty record.
        if (record.size() < 5 || record.size() != 5 + quint8(record.at(0)))
            continue;
        const quint32 address = (quint32(quint8(record.at(1))) << 8) | quint8(record.at(2));
        const int type = quint8(record.at(3));
        const QByteArray data = record.mid(4, quint8(record.at(0)));
        if (type == 0) {
            for (int i = 0; i < data.size(); ++i)
                bytes.insert(base + address + quint32(i), data.at(i));
        } else if ((type == 2 || type == 4) && data.size() == 2) {
            const quint32 value = (quint32(quint8(data.at(0))) << 8) | quint8(data.at(1));
            // A value of 0x1000 gives base 0x10000 for type 2 and 0x10000000 for type 4.
            base = type == 2 ? value << 4 : value << 16;
        }
    }
    return bytes;
}

} // namespace

QString firmwareVersionInHex(const QByteArray &content)
{
    if (!checkHexContent(content).ok)
        return QString();
    const QMap<quint32, char> bytes = imageBytes(content);
    QByteArray flat;
    quint32 next = bytes.isEmpty() ? 0 : bytes.firstKey();
    for (auto it = bytes.constBegin(); it != bytes.constEnd(); ++it) {
        // One zero stands for a gap of any length, so a sparse image stays small.
        if (it.key() != next)
            flat.append('\0'); // a gap ends any text
        flat.append(it.value());
        next = it.key() + 1;
    }
    const int at = flat.indexOf(marker);
    if (at < 0)
        return QString();
    QByteArray version;
    for (int i = at + marker.size();
         i < flat.size() && (std::isdigit(uchar(flat.at(i))) || flat.at(i) == '.'); ++i)
        version.append(flat.at(i));
    // A full stop that follows the number is dropped: "1.06." gives "1.06".
    while (version.endsWith('.'))
        version.chop(1);
    return QString::fromLatin1(version);
}

QString firmwareVersionInHexFile(const QString &path)
{
    // The check refuses FIFOs and devices before anything opens them.
    QFile file(path);
    if (!checkHexFile(path).ok || !file.open(QIODevice::ReadOnly))
        return QString();
    return firmwareVersionInHex(file.readAll());
}
