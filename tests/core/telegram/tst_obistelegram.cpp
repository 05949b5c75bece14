// The OBIS telegram reader, a pure part of the core: data lines into values, and a byte stream into
// telegrams however it is cut into reads, with noise, STX/ETX framing, restarts and endless lines.
#include "telegram/obistelegram.h"

#include <QtTest>

namespace {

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

const QByteArray simTelegram("/TNV5Veltrana\r\n\r\n3.0.0(0000012.3456*m3)\r\n1.7.0(0001.230*m3/h)\r\n!\r\n");
const QString simTelegramText("TNV5Veltrana|3.0.0=0000012.3456 m3;1.7.0=0001.230 m3/h");

} // namespace

class TestObisTelegram : public QObject
{
    Q_OBJECT

private slots:
    void dataLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("values");
        QTest::newRow("volume") << QByteArray("3.0.0(0001234.5678*m3)") << "|3.0.0=0001234.5678 m3";
        QTest::newRow("two data sets") << QByteArray("1-0:1.8.0(001234.5*kWh)1-0:2.8.0(000000.0*kWh)")
                                       << "|1-0:1.8.0=001234.5 kWh;1-0:2.8.0=000000.0 kWh";
        QTest::newRow("two values of one set")
            << QByteArray("0.9.1(123456)(7890)") << "|0.9.1=123456;0.9.1=7890";
        QTest::newRow("no unit") << QByteArray("C.1.0(12345678)") << "|C.1.0=12345678";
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

        QTest::newRow("whole") << QList<QByteArray>{simTelegram} << simTelegramText;
        QList<QByteArray> bytes;
        for (char c : simTelegram)
            bytes << QByteArray(1, c);
        QTest::newRow("byte by byte") << bytes << simTelegramText;
        QTest::newRow("noise and a tail before it") << QList<QByteArray>{"\x00\xff"
                                                                         "9(1*m3)\r\n!\r\n",
                                                                         simTelegram}
                                                    << simTelegramText;
        QTest::newRow("not finished") << QList<QByteArray>{simTelegram.left(simTelegram.size() - 3)} << "";
        QTest::newRow("two in one read")
            << QList<QByteArray>{simTelegram + simTelegram} << simTelegramText + " // " + simTelegramText;
        QTest::newRow("restart inside a telegram")
            << QList<QByteArray>{"/TNV5Veltrana\r\n\r\n3.0.0(0000011.0000*m3)\r\n", simTelegram}
            << simTelegramText;
        QTest::newRow("STX, ETX and block check") << QList<QByteArray>{"/ABC5METER\r\n\x02"
                                                                       "1.8.0(12.5*kWh)\r\n!\r\n\x03\x42" +
                                                                       simTelegram}
                                                  << "ABC5METER|1.8.0=12.5 kWh // " + simTelegramText;
        QTest::newRow("endless line dropped")
            << QList<QByteArray>{"/TNV5Veltrana\r\n" + QByteArray(5000, '7') + "\r\n!\r\n", simTelegram}
            << simTelegramText;
        QTest::newRow("LF only") << QList<QByteArray>{QByteArray(simTelegram).replace("\r", "")}
                                 << simTelegramText;
    }
    void telegramStream()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QString, telegrams);
        ObisReader reader;
        QList<ObisTelegram> found;
        for (const QByteArray &chunk : chunks) {
            reader.feed(chunk);
            while (auto telegram = reader.next())
                found << *telegram;
        }
        QCOMPARE(describe(found), telegrams);
    }
};

QTEST_GUILESS_MAIN(TestObisTelegram)
#include "tst_obistelegram.moc"
