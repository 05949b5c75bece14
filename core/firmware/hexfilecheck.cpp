#include "firmware/hexfilecheck.h"

#include "firmware/blankline.h"

#include <QFile>
#include <QFileInfo>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

HexCheckResult fileFault(const QString &what)
{
    HexCheckResult result;
    result.message = what;
    return result;
}

HexCheckResult lineFault(int line, const QString &what)
{
    HexCheckResult result;
    result.line = line;
    result.message = QStringLiteral("Fehler in der Firmware Datei, Zeile %1: %2").arg(line).arg(what);
    return result;
}

// The data size each record type must have; -1 for any.
int sizeForType(int type)
{
    switch (type) {
    case 0:
        return -1;
    case 1:
        return 0;
    case 2:
    case 4:
        return 2;
    default:
        return 4; // 3 and 5: start addresses
    }
}

} // namespace

HexCheckResult checkHexContent(const QByteArray &content)
{
    // Reading as text drops every carriage return; judge the lines as the worker will send them.
    QByteArray text = content;
    text.replace('\r', QByteArray());

    int records = 0;
    int dataRecords = 0;
    int endLine = 0; // line of the end-of-file record
    int lineNumber = 0;
    int from = 0;
    while (from < text.size()) {
        int to = text.indexOf('\n', from);
        if (to < 0)
            to = text.size();
        const QByteArray line = text.mid(from, to - from);
        from = to + 1;
        ++lineNumber;
        if (isBlankLine(line))
            continue;
        if (endLine > 0)
            return lineFault(
                lineNumber,
                QStringLiteral("weitere Daten nach dem Dateiende-Datensatz (Zeile %1).").arg(endLine));
        if (!line.startsWith(':'))
            return lineFault(lineNumber,
                             QStringLiteral("kein Intel-HEX-Datensatz (beginnt nicht mit \":\")."));
        QByteArray bytes;
        bytes.reserve((line.size() - 1) / 2);
        for (int i = 1; i < line.size(); i += 2) {
            const int high = hexValue(line.at(i));
            const int low = i + 1 < line.size() ? hexValue(line.at(i + 1)) : -1;
            if (high < 0 || low < 0)
                return lineFault(lineNumber, QStringLiteral("kein Intel-HEX-Datensatz (Zeichen %1 ist kein "
                                                            "Hex-Paar).")
                                                 .arg(high < 0 ? i + 1 : i + 2));
            bytes.append(char(high * 16 + low));
        }
        if (bytes.size() < 5)
            return lineFault(lineNumber, QStringLiteral("Datensatz zu kurz."));
        const int count = quint8(bytes.at(0));
        if (bytes.size() != count + 5)
            return lineFault(lineNumber, QStringLiteral("Längenangabe %1 passt nicht zu %2 Datenbytes.")
                                             .arg(count)
                                             .arg(bytes.size() - 5));
        quint8 sum = 0;
        for (const char b : qAsConst(bytes))
            sum = quint8(sum + quint8(b));
        if (sum != 0)
            return lineFault(lineNumber, QStringLiteral("falsche Prüfsumme."));
        const int type = quint8(bytes.at(3));
        if (type > 5)
            return lineFault(
                lineNumber,
                QStringLiteral("unbekannter Datensatztyp %1.").arg(type, 2, 16, QLatin1Char('0')));
        const int size = sizeForType(type);
        if (size >= 0 && count != size)
            return lineFault(
                lineNumber,
                QStringLiteral("falsche Länge für Datensatztyp %1.").arg(type, 2, 16, QLatin1Char('0')));
        ++records;
        if (type == 0)
            ++dataRecords;
        if (type == 1)
            endLine = lineNumber;
    }

    if (records == 0)
        return fileFault(QStringLiteral("Die Firmware Datei ist leer."));
    if (endLine == 0)
        return fileFault(
            QStringLiteral("Die Firmware Datei ist unvollständig: der Dateiende-Datensatz fehlt."));
    if (dataRecords == 0)
        return fileFault(QStringLiteral("Die Firmware Datei enthält keine Daten."));
    HexCheckResult result;
    result.ok = true;
    result.records = records;
    return result;
}

HexCheckResult checkHexFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return fileFault(QStringLiteral("Die Firmware Datei wurde nicht gefunden."));
    // Opening a FIFO would wait for a writer, a device could be endless: only plain files are read.
    if (!info.isFile())
        return fileFault(QStringLiteral("Die Firmware Datei ist keine gewöhnliche Datei."));
    const QString tooLarge = QStringLiteral("Die Firmware Datei ist zu groß (mehr als %1 MB).")
                                 .arg(maxHexFileBytes / (1024 * 1024));
    if (info.size() > maxHexFileBytes)
        return fileFault(tooLarge);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fileFault(QStringLiteral("Fehler beim Öffnen der Firmware Datei!"));
    // One byte more than allowed tells a file that grew since it was looked at.
    const QByteArray content = file.read(maxHexFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return fileFault(QStringLiteral("Fehler beim Lesen der Firmware Datei!"));
    if (content.size() > maxHexFileBytes)
        return fileFault(tooLarge);
    return checkHexContent(content);
}
