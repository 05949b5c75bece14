/*
 * Checks that a firmware version is found in the data of an Intel HEX image and that anything else
 * gives an empty string. imageWith() wraps a text into records, version_data() varies where and
 * how the text lies, and version() hands the content over in memory. fromFile() goes through the
 * disk instead, with a good file, a missing one and a folder.
 */
#include "firmware/hexversion.h"

#include "hexrecord.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QByteArray eofRecord = hexRecord(0, QByteArray(), 1);

// An image with `text` in data records of at most `chunk` bytes from `address`, behind an extended address.
QByteArray imageWith(const QByteArray &text, quint16 address = 0x0100, int chunk = 16, quint16 segment = 0)
{
    QByteArray image = hexRecord(0, QByteArray::fromHex("0C94"));
    // Type 04 takes the upper 16 address bits, high byte first: segment 0x0001 with address 0x0010
    // puts the text at 0x10010.
    image += '\n' + hexRecord(0, QByteArray(1, char(segment >> 8)) + char(segment & 0xff), 4);
    // 25 bytes in chunks of 5 from 0x200 give records at 0x200, 0x205 and so on to 0x214. The cast
    // wraps at 64 KB, so the text must end within its segment.
    for (int at = 0; at < text.size(); at += chunk)
        image += '\n' + hexRecord(quint16(address + at), text.mid(at, chunk));
    return image + '\n' + eofRecord + '\n';
}

} // namespace

class tst_HexVersion : public QObject
{
    Q_OBJECT

private slots:
    void version_data();
    void version();
    void fromFile();
};

void tst_HexVersion::version_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    QTest::newRow("in one record") << imageWith("Veltrana firmware 1.06\0", 0x100) << "1.06";
    // The text runs across records of a few bytes each.
    QTest::newRow("across records") << imageWith(QByteArray("xxVeltrana firmware 1.07", 24) + '\0', 0x200, 5)
                                    << "1.07";
    QTest::newRow("behind an extended address")
        << imageWith(QByteArray("Veltrana firmware 2.10", 22) + '\0', 0x0010, 16, 0x0001) << "2.10";
    // The point after 1.08 has no digit behind it and is not part of the version.
    QTest::newRow("sentence ends with a point") << imageWith("Veltrana firmware 1.08. Build 3") << "1.08";
    QTest::newRow("no version text") << imageWith("some other bytes") << "";
    // Two pieces that only meet in the file's line order, not in the addresses.
    QTest::newRow("gap splits the text") << QByteArray(hexRecord(0x100, "Veltrana fir") + '\n' +
                                                       hexRecord(0x200, "mware 1.06") + '\n' + eofRecord)
                                         << "";
    QTest::newRow("marker with no digits") << imageWith("Veltrana firmware x.y") << "";
    QTest::newRow("not an image") << QByteArray("Veltrana firmware 1.06\n") << "";
    // A broken checksum makes the whole file no image, whatever it holds.
    QByteArray broken = imageWith("Veltrana firmware 1.06");
    // Changes the last checksum digit of the first record, 5E to 50 here. The choice between 0 and
    // 1 makes sure that the digit really differs.
    broken[broken.indexOf('\n') - 1] = broken.at(broken.indexOf('\n') - 1) == '0' ? '1' : '0';
    QTest::newRow("bad checksum") << broken << "";
}

void tst_HexVersion::version()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QCOMPARE(firmwareVersionInHex(content), expected);
}

void tst_HexVersion::fromFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fw.hex"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(imageWith("Veltrana firmware 1.06"));
    file.close();
    QCOMPARE(firmwareVersionInHexFile(path), QStringLiteral("1.06"));
    QCOMPARE(firmwareVersionInHexFile(dir.filePath(QStringLiteral("missing.hex"))), QString());
    QCOMPARE(firmwareVersionInHexFile(dir.path()), QString());
}

QTEST_GUILESS_MAIN(tst_HexVersion)
#include "tst_hexversion.moc"
