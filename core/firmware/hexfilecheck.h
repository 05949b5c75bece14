#pragma once

#include <QByteArray>
#include <QString>

// What the check of a firmware file found. `line` is the 1-based line at fault, 0 when the fault is the file
// as a whole; `message` says it in German, ready for the user ("Zeile N" when a line is at fault).
struct HexCheckResult
{
    bool ok = false;
    int line = 0;
    QString message;
    int records = 0; // records in a good file (the lines the worker sends)
};

// The largest firmware file taken: far above what a small device's flash fills as Intel HEX, far below what
// would make reading it a burden.
constexpr qint64 maxHexFileBytes = 4 * 1024 * 1024;

// Whether `path` is a regular, readable file of at most maxHexFileBytes that holds an Intel HEX image: every
// line not blank a record (':' + hex pairs, length byte matching, checksum right, type 00 to 05 with the size
// its type needs), at least one data record, one end-of-file record with nothing but blank lines after it.
// Never blocks on a FIFO or device: those are refused before they are opened.
HexCheckResult checkHexFile(const QString &path);

// The same check on a file's content, as the worker reads it (line ends "\n" or "\r\n").
HexCheckResult checkHexContent(const QByteArray &content);
