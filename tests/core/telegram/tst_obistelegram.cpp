// The OBIS telegram reader, a pure part of the core: data lines into values, and a byte stream into
// telegrams however it is cut into reads, with noise, STX/ETX framing and its block check, restarts and
// endless lines.
#include "telegram/obistelegram.h"

#include <QtTest>

namespace {

// Checks the telegram reader in two stages: single data lines through obis::parseDataLine, and
// whole byte streams through ObisReader. Both stages flatten their result into one text,
// "identification|code=value unit;...", with " // " between telegrams, so a row states its whole
// expectation as a string and a mismatch is readable. A value without a unit has no trailing
// space. For streams, the number of failed block checks is compared as well, which tells a
// telegram dropped by the check from one dropped for another reason.
QString describe(const QList<ObisTelegram> &telegrams)
{
    QStringList parts;
    for (const ObisTelegram &t : telegrams) {
        QStringList values;
        for (const ObisValue &v : t.values)
            values << v.code + QLatin1Char('=') + v.value +
                          (v.unit.isEmpty() ? QString() : QLatin1Char(' ') + v.unit);
        parts << t.identification + QLatin1Char('|') + values.join(QLatin1Char(';'));
    }
    return parts.join(QStringLiteral(" // "));
}

// An unframed telegram, without STX or ETX. Many stream rows put it last to prove that the reader
// recovers from whatever came before.
const QByteArray simTelegram("/TNV5Veltrana\r\n\r\n3.0.0(0000012.3456*m3)\r\n1.7.0(0001.230*m3/h)\r\n!\r\n");
const QString simTelegramText("TNV5Veltrana|3.0.0=0000012.3456 m3;1.7.0=0001.230 m3/h");

} // namespace

// The two _data slots supply the rows, and each test runs once per row with fresh objects, so no
// row inherits half a telegram from another.
class TestObisTelegram : public QObject
{
    Q_OBJECT

private slots:
    // The expected texts start with "|" because a lone data line has no identification. A bare "|"
    // means that no value was found.
    void dataLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("values");
        QTest::newRow("volume") << QByteArray("3.0.0(0001234.5678*m3)") << "|3.0.0=0001234.5678 m3";
        QTest::newRow("two data sets") << QByteArray("1-0:1.8.0(001234.5*kWh)1-0:2.8.0(000000.0*kWh)")
                                       << "|1-0:1.8.0=001234.5 kWh;1-0:2.8.0=000000.0 kWh";
        // A second group without a code of its own takes the code before it, so 0.9.1 appears
        // twice.
        QTest::newRow("two values of one set")
            << QByteArray("0.9.1(123456)(7890)") << "|0.9.1=123456;0.9.1=7890";
        QTest::newRow("no unit") << QByteArray("C.1.0(12345678)") << "|C.1.0=12345678";
        // Empty brackets still give a value, with empty text, unlike a line without a code or a
        // closing bracket.
        QTest::newRow("empty value") << QByteArray("F.F()") << "|F.F=";
        QTest::newRow("no code") << QByteArray("(12*m3)") << "|";
        QTest::newRow("unclosed") << QByteArray("3.0.0(12*m3") << "|";
        QTest::newRow("no group") << QByteArray("garbage") << "|";
        // Line noise is kept as it came, never cut at a NUL byte.
        QTest::newRow("NUL before the code")
            << QByteArray("\x00\x01"
                          "1.9.1(12)",
                          11)
            << QStringLiteral("|") + QChar(0) + QChar(1) + QStringLiteral("1.9.1=12");
        QTest::newRow("NUL inside the value")
            << QByteArray("3.0.0(12\x00"
                          "34*m3)",
                          15)
            << QStringLiteral("|3.0.0=12") + QChar(0) + QStringLiteral("34 m3");
    }
    void dataLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, values);
        ObisTelegram telegram;
        telegram.values = obis::parseDataLine(line);
        QCOMPARE(describe({telegram}), values);
    }

    void telegramStream_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QString>("telegrams");
        QTest::addColumn<int>("checkFailures");

        QTest::newRow("whole") << QList<QByteArray>{simTelegram} << simTelegramText << 0;
        // The hardest cut: each byte arrives as a read of its own, so the reader has to carry its
        // state across every boundary.
        QList<QByteArray> bytes;
        for (char c : simTelegram)
            bytes << QByteArray(1, c);
        QTest::newRow("byte by byte") << bytes << simTelegramText << 0;
        QTest::newRow("noise and a tail before it") << QList<QByteArray>{"\x00\xff"
                                                                         "9(1*m3)\r\n!\r\n",
                                                                         simTelegram}
                                                    << simTelegramText << 0;
        // Cuts off the "!" and its line end; without them the telegram stays pending and nothing
        // is reported.
        QTest::newRow("not finished")
            << QList<QByteArray>{simTelegram.left(simTelegram.size() - 3)} << "" << 0;
        QTest::newRow("two in one read") << QList<QByteArray>{simTelegram + simTelegram}
                                         << simTelegramText + " // " + simTelegramText << 0;
        // A new identification line discards the values collected so far: the reading of 11 must
        // not turn up in the telegram that follows.
        QTest::newRow("restart inside a telegram")
            << QList<QByteArray>{"/TNV5Veltrana\r\n\r\n3.0.0(0000011.0000*m3)\r\n", simTelegram}
            << simTelegramText << 0;
        // The check covers every byte after STX up to and including ETX; here it is "|".
        const QByteArray framed("/ABC5METER\r\n\x02"
                                "1.8.0(12.5*kWh)\r\n!\r\n\x03");
        QTest::newRow("STX, ETX and block check") << QList<QByteArray>{framed + '|' + simTelegram}
                                                  << "ABC5METER|1.8.0=12.5 kWh // " + simTelegramText << 0;
        // "}" differs from the right "|" in a single bit. The telegram is dropped and counted, and
        // the one right behind it is still read.
        QTest::newRow("a wrong block check drops the telegram")
            << QList<QByteArray>{framed + '}' + simTelegram} << simTelegramText << 1;
        // Turning the 1 into a 7 changes the XOR by 0x06, from "|" to "z", so the "|" sent no
        // longer fits although the line itself parses.
        QTest::newRow("a garbled digit that still parses")
            << QList<QByteArray>{QByteArray(framed).replace("12.5", "72.5") + '|' + simTelegram}
            << simTelegramText << 1;
        QList<QByteArray> framedBytes;
        for (char c : framed + "|")
            framedBytes << QByteArray(1, c);
        QTest::newRow("block check byte by byte") << framedBytes << "ABC5METER|1.8.0=12.5 kWh" << 0;
        // A check character may be any byte: a line feed or a "/" is no line end and no start.
        QTest::newRow("check characters line feed and slash")
            << QList<QByteArray>{"/A\r\n\x02"
                                 "F.F(16)\r\n!\r\n\x03\n",
                                 "/B\r\n\x02"
                                 "1(129)\r\n!\x03/" +
                                     simTelegram}
            << "A|F.F=16 // B|1=129 // " + simTelegramText << 0;
        // The "!" has no line end here; ETX closes its line, and "g" is the XOR over the bytes
        // from the first 3 up to ETX.
        QTest::newRow("ETX on the line of the \"!\"")
            << QList<QByteArray>{"/TNV5Veltrana\r\n\x02"
                                 "3.0.0(0000012.3456*m3)\r\n1.7.0(0001.230*m3/h)\r\n!\x03g"}
            << simTelegramText << 0;
        // STX goes in right after the identification line. As no ETX follows the "!", there is
        // nothing to check, and the telegram counts without a failure.
        QTest::newRow("STX without ETX: taken unchecked")
            << QList<QByteArray>{QByteArray(simTelegram).insert(simTelegram.indexOf('\n') + 1, '\x02') +
                                 simTelegram}
            << simTelegramText + " // " + simTelegramText << 0;
        // ETX before any "!" drops the telegram but is not counted as a check failure.
        QTest::newRow("ETX before the end: dropped") << QList<QByteArray>{"/A\r\n\x02"
                                                                          "1(2)\r\n\x03\x0b" +
                                                                          simTelegram}
                                                     << simTelegramText << 0;
        // After 5000 digits without a line end the telegram is given up, so the "!" behind them
        // completes nothing.
        QTest::newRow("endless line dropped")
            << QList<QByteArray>{"/TNV5Veltrana\r\n" + QByteArray(5000, '7') + "\r\n!\r\n", simTelegram}
            << simTelegramText << 0;
        QTest::newRow("LF only") << QList<QByteArray>{QByteArray(simTelegram).replace("\r", "")}
                                 << simTelegramText << 0;
    }
    void telegramStream()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QString, telegrams);
        QFETCH(int, checkFailures);
        ObisReader reader;
        QList<ObisTelegram> found;
        // Reads out everything after each chunk: one read may complete no telegram, one or
        // several, so next() is called until it has none left.
        for (const QByteArray &chunk : chunks) {
            reader.feed(chunk);
            while (auto telegram = reader.next())
                found << *telegram;
        }
        QCOMPARE(describe(found), telegrams);
        QCOMPARE(reader.checkFailures(), checkFailures);
    }
};

// The reader needs no GUI, so neither does its test.
QTEST_GUILESS_MAIN(TestObisTelegram)
#include "tst_obistelegram.moc"
