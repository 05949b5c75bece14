// The firmware file check on its own: content and file kinds, no port, no dialog.
#include "firmware/hexfilecheck.h"

#include "fwtestsupport.h"
#include "hexrecord.h"

#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <sys/stat.h>

using namespace fwtest;

namespace {

// Puts `ending` after every line, the last one too, so `smallHex("\n").chopped(1)` drops just the
// final line end. The rows below expect 7 records from it, the end-of-file record included.
QByteArray smallHex(const QByteArray &ending = "\r\n")
{
    QByteArray content;
    for (const QString &line : smallHexLines())
        content += line.toLatin1() + ending;
    return content;
}

// No data, address 0, type 01. The bytes of a record must add up to 0 in the low byte: 01 + FF =
// 0x100.
const QByteArray eofRecord(":00000001FF");

} // namespace

// Qt Test pairs content() with content_data() and files() with files_data() by name: the _data
// slot fills the table, then the test slot runs once for each row. Rename such a pair together.
class TestHexFileCheck : public QObject
{
    Q_OBJECT

private slots:
    void content_data();
    void content();
    void files_data();
    void files();
    void sizeLimit();
};

void TestHexFileCheck::content_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("line"); // -1: good file; 0: fault of the whole file; n: line at fault
    QTest::addColumn<QString>("says");
    QTest::addColumn<int>("records");

    // Reads :0401000001020304F1, with no line end. The bytes before the checksum add up to 0x0F,
    // and 0x0F + 0xF1 = 0x100. Rows below cut into this text by position, so its layout matters.
    const QByteArray data = hexRecord(0x0100, QByteArray("\x01\x02\x03\x04", 4));
    QTest::newRow("CRLF") << smallHex() << -1 << QString() << 7;
    QTest::newRow("LF, last line without end") << smallHex("\n").chopped(1) << -1 << QString() << 7;
    // A line of blanks and tabs counts as blank, also after the end-of-file record and without a
    // line end. Blank lines are not counted as records: two data records and the end record make
    // 3.
    QTest::newRow("blank lines between and after records")
        << QByteArray(data + "\r\n\r\n" + data + "\n \t\n" + eofRecord + "\n\n\r\n  ") << -1 << QString()
        << 3;
    QTest::newRow("lower-case hex digits")
        << QByteArray(data.toLower() + "\n" + eofRecord) << -1 << QString() << 2;
    // Types 02 and 04 carry two data bytes, 03 and 05 carry four. The address and start records
    // are counted like data records, which gives 6.
    QTest::newRow("every record type")
        << QByteArray(hexRecord(0, QByteArray(2, '\0'), 2) + "\n" + hexRecord(0, QByteArray(4, '\1'), 3) +
                      "\n" + hexRecord(0, QByteArray(2, '\0'), 4) + "\n" + data + "\n" +
                      hexRecord(0, QByteArray(4, '\2'), 5) + "\n" + eofRecord)
        << -1 << QString() << 6;

    QByteArray badSum = smallHex();
    // The bytes before the checksum add up to 0x37E, so 82 is right and 83 is one too many. The
    // replace must find this exact record in smallHex(), else the content stays good and the row
    // fails.
    badSum.replace(":100000000C9434000C943E000C943E000C943E0082",
                   ":100000000C9434000C943E000C943E000C943E0083");
    QTest::newRow("bad checksum in line 2") << badSum << 2 << QStringLiteral("Prüfsumme") << 0;
    // Cutting out the record leaves its line end behind as a blank line, so the missing record is
    // the only fault.
    QTest::newRow("no end-of-file record")
        << smallHex().replace(eofRecord, "") << 0 << QStringLiteral("Dateiende-Datensatz fehlt") << 0;
    QTest::newRow("empty file") << QByteArray() << 0 << QStringLiteral("leer") << 0;
    QTest::newRow("only blank lines") << QByteArray("\r\n\n  \n") << 0 << QStringLiteral("leer") << 0;
    QTest::newRow("end-of-file record alone")
        << QByteArray(eofRecord + "\n") << 0 << QStringLiteral("keine Daten") << 0;
    QTest::newRow("record after the end-of-file record")
        << QByteArray(data + "\n" + eofRecord + "\n\n" + data + "\n") << 4
        << QStringLiteral("nach dem Dateiende") << 0;
    QTest::newRow("second end-of-file record") << QByteArray(data + "\n" + eofRecord + "\n" + eofRecord) << 3
                                               << QStringLiteral("nach dem Dateiende") << 0;
    QTest::newRow("text file") << QByteArray("Veltrana firmware 1.06\n") << 1
                               << QStringLiteral("kein Intel-HEX") << 0;
    // The literal is split because E is a hex digit and \x would take it into the escape. The
    // length 10 is given because the content holds zero bytes, where a plain C string would end.
    QTest::newRow("binary file") << QByteArray("\x7f"
                                               "ELF\x02\x01\x01\0\0\0",
                                               10)
                                 << 1 << QStringLiteral("kein Intel-HEX") << 0;
    // A line of nothing but blanks is skipped, but a blank in front of a record is not trimmed
    // away.
    QTest::newRow("blank before the colon")
        << QByteArray(" " + data + "\n" + eofRecord) << 1 << QStringLiteral("kein Intel-HEX") << 0;
    QTest::newRow("odd number of digits")
        << QByteArray(data + "0\n" + eofRecord) << 1 << QStringLiteral("Hex-Paar") << 0;
    // Character 5 is the third digit of the address, so the pair 00 becomes G0.
    QTest::newRow("a letter that is no hex digit")
        << QByteArray(data.left(5) + "G" + data.mid(6) + "\n" + eofRecord) << 1 << QStringLiteral("Hex-Paar")
        << 0;
    QTest::newRow("trailing blank") << QByteArray(data + " \n" + eofRecord) << 1 << QStringLiteral("Hex-Paar")
                                    << 0;
    // This line holds four bytes. A record needs at least five: length, two for the address, type
    // and checksum.
    QTest::newRow("too short") << QByteArray(data + "\n:00000001\n" + eofRecord) << 2
                               << QStringLiteral("zu kurz") << 0;
    // The length says 5 over four data bytes. The checksum is left as it was and no longer fits
    // either, so the expected message also fixes the order: length before checksum.
    QTest::newRow("length byte too large") << QByteArray(data.left(1) + "05" + data.mid(3) + "\n" + eofRecord)
                                           << 1 << QStringLiteral("Längenangabe 5") << 0;
    QTest::newRow("unknown type 06") << QByteArray(data + "\n" + hexRecord(0, QByteArray(), 6) + "\n" +
                                                   eofRecord)
                                     << 2 << QStringLiteral("Datensatztyp 06") << 0;
    QTest::newRow("end-of-file record with data") << QByteArray(data + "\n" + hexRecord(0, "x", 1)) << 2
                                                  << QStringLiteral("Länge für Datensatztyp 01") << 0;
    QTest::newRow("linear address of one byte")
        << QByteArray(hexRecord(0, "x", 4) + "\n" + data + "\n" + eofRecord) << 1
        << QStringLiteral("Länge für Datensatztyp 04") << 0;
    // 01 + FE = 0xFF, not 0. The number must appear as 1000 without a thousands separator, since
    // content() looks for "Zeile 1000:".
    QTest::newRow("fault in line 1000 of a long file")
        << QByteArray(QByteArray(data + "\n").repeated(999) + ":00000001FE\n") << 1000
        << QStringLiteral("Prüfsumme") << 0;
}

void TestHexFileCheck::content()
{
    QFETCH(QByteArray, content);
    QFETCH(int, line);
    QFETCH(QString, says);
    QFETCH(int, records);

    const HexCheckResult result = checkHexContent(content);
    QCOMPARE(result.ok, line < 0);
    if (result.ok) {
        QCOMPARE(result.records, records);
        return;
    }
    QCOMPARE(result.line, line);
    QVERIFY2(result.message.contains(says), qPrintable(result.message));
    // The line at fault is named; a fault of the whole file names none.
    QCOMPARE(result.message.contains(QStringLiteral("Zeile %1:").arg(line)), line > 0);
    // With `line` 0 the check above only rules out "Zeile 0:"; this one rules out a mention of any
    // line.
    QCOMPARE(result.message.contains(QStringLiteral("Zeile")), line > 0);
}

void TestHexFileCheck::files_data()
{
    // A tag that files() turns into something on disk; a value that starts with a slash is used as
    // the path itself.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("says");
    QTest::addColumn<bool>("opened"); // app.hex in the test's folder is opened

    QTest::newRow("good file") << "good" << true << QString() << true;
    // The open is expected under app.hex, the target, although the check is given link.hex.
    QTest::newRow("good file through a link") << "link" << true << QString() << true;
    QTest::newRow("missing") << "missing" << false << QStringLiteral("nicht gefunden") << false;
    QTest::newRow("folder") << "folder" << false << QStringLiteral("keine gewöhnliche Datei") << false;
    QTest::newRow("FIFO") << "fifo" << false << QStringLiteral("keine gewöhnliche Datei") << false;
    QTest::newRow("endless device") << "/dev/zero" << false << QStringLiteral("keine gewöhnliche Datei")
                                    << false;
    QTest::newRow("200 MB") << "huge" << false << QStringLiteral("zu groß") << false;
    QTest::newRow("bad content") << "bad" << false << QStringLiteral("Zeile 1:") << true;
}

void TestHexFileCheck::files()
{
    QFETCH(QString, kind);
    QFETCH(bool, ok);
    QFETCH(QString, says);
    QFETCH(bool, opened);

    QTemporaryDir dir;
    // For "missing" no branch below matches, so the path names nothing.
    QString path = dir.filePath(QStringLiteral("app.hex"));
    if (kind == QLatin1String("good") || kind == QLatin1String("link")) {
        QVERIFY(!writeFile(path, smallHex()).isEmpty());
        if (kind == QLatin1String("link")) {
            const QString link = dir.filePath(QStringLiteral("link.hex"));
            QVERIFY(QFile::link(path, link));
            path = link;
        }
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("app.hex")));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind.startsWith(QLatin1Char('/'))) {
        path = kind;
    } else if (kind == QLatin1String("huge")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(200LL * 1024 * 1024)); // sparse: no disk space, same size
    } else if (kind == QLatin1String("bad")) {
        QVERIFY(!writeFile(path, "not a hex file\n").isEmpty());
    }

    // Set up only after the file is prepared, so that the test's own opens while writing app.hex
    // are not counted.
    OpenWatch watch(dir.path());
    QVERIFY(watch.isValid());
    HexCheckResult result;
    {
        // An open of the FIFO would wait for a writer for ever; this one lets it go, so that it shows below.
        std::optional<FifoReleaser> releaser;
        // Must exist before the check starts: a blocked open would hold up this thread, and
        // nothing after it could run.
        if (kind == QLatin1String("fifo"))
            releaser.emplace(path);
        result = checkHexFile(path);
    }
    // A FIFO, a device or a file too large is refused by what it is, without being opened; a file that is
    // read shows that the watch sees the opens.
    QCOMPARE(watch.opensOf(QStringLiteral("app.hex")) > 0, opened);
    QCOMPARE(result.ok, ok);
    if (ok)
        QCOMPARE(result.records, 7);
    else
        QVERIFY2(result.message.contains(says), qPrintable(result.message));
}

void TestHexFileCheck::sizeLimit()
{
    // A good image padded with blank lines to exactly the limit passes; one byte more does not.
    QTemporaryDir dir;
    QByteArray content = smallHex();
    // Blank lines after the end-of-file record are allowed, so the padding changes the size and
    // nothing else.
    content += QByteArray(int(maxHexFileBytes - content.size()), '\n');
    QCOMPARE(qint64(content.size()), maxHexFileBytes);
    const QString path = writeFile(dir.filePath(QStringLiteral("app.hex")), content);
    QVERIFY(!path.isEmpty());
    QVERIFY(checkHexFile(path).ok);

    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write("\n"), qint64(1));
    // Closing writes out QFile's buffer; before that the file on disk could still have the old
    // size and pass.
    file.close();
    const HexCheckResult result = checkHexFile(path);
    QVERIFY(!result.ok);
    QVERIFY2(result.message.contains(QStringLiteral("zu groß")), qPrintable(result.message));
}

// Runs on a QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestHexFileCheck)
#include "tst_hexfilecheck.moc"
