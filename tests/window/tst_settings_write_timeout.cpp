#include "settingsbench.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QLabel>
#include <QtTest>

#include <memory>

namespace {

const QString noReplyText = QStringLiteral("Wert konnte nicht gesetzt werden! NO REPLY/TIMEOUT");

qint64 gapMs(const QList<SettingsBench::TimedFrame> &frames, int index)
{
    return (frames.at(index).ns - frames.at(index - 1).ns) / 1000000;
}

} // namespace

// Writes the device does not answer properly: each takes three full attempts.
class TestSettingsWriteTimeout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void unansweredWriteAfterBasicReadout();
    void ackWithoutLineEndIsNoAcceptance();

private:
    std::unique_ptr<SettingsBench> bench;
};

void TestSettingsWriteTimeout::initTestCase()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::Basic;
    state.version = "1.05";
    state.protocol = 1;
    bench = std::make_unique<SettingsBench>(QStringLiteral("ttyUSB55"), state);
    QVERIFY(bench->isReady());
    QVERIFY(bench->connectDevice());
}

void TestSettingsWriteTimeout::cleanupTestCase()
{
    bench.reset();
}

void TestSettingsWriteTimeout::unansweredWriteAfterBasicReadout()
{
    // A basic device that does answer radio reads, and stays silent to the protocol write. Had the readout
    // sent the radio reads, their answers would wait in the port and the write would take them as its
    // acceptance.
    bench->setResponder([](const QByteArray &frame) -> std::optional<QByteArray> {
        if (frame.startsWith("/?!DEVADDR!") || frame.startsWith("/?!WIFI"))
            return QByteArray("ACK\r\n1\r\n");
        if (frame.startsWith("/?!SET"))
            return QByteArray();
        return std::nullopt;
    });
    bench->clearFrames();
    SettingsBench::ClickResult result = bench->click("pushButtonReadSettings");
    QVERIFY(result.boxes.isEmpty());
    QCOMPARE(bench->device().frames(),
             QList<QByteArray>({"/?!METERPROTOCOL!", "/?!300IMP!", "/?!300CNT!", "/?!170POW!"}));
    QVERIFY(bench->setButtonsEnabled(true));

    const QList<SimDevice::LineSetting> historyBefore = bench->device().lineSettingHistory();
    bench->clearFrames();
    bench->widget<QComboBox>("comboBoxProtokoll")->setCurrentIndex(0);
    result = bench->click("pushButtonSetProtokoll");

    const QByteArray frame = "/?!SETMETERPROTOCOL!0";
    QCOMPARE(bench->device().frames(), QList<QByteArray>({frame, frame, frame}));
    const QList<SettingsBench::TimedFrame> timed = bench->timedFrames();
    QCOMPARE(timed.size(), 3);
    // Each copy goes out once the previous attempt has waited out its 3000 ms first-reply time-out. The
    // simulator stamps a frame when its thread takes it in, which a busy machine delays by a few hundred ms,
    // shortening one gap; the whole write, timed around the click, holds the three time-outs exactly.
    QVERIFY2(gapMs(timed, 1) >= 2500, qPrintable(QString::number(gapMs(timed, 1))));
    QVERIFY2(gapMs(timed, 2) >= 2500, qPrintable(QString::number(gapMs(timed, 2))));
    QVERIFY2(result.elapsedMs >= 8900, qPrintable(QString::number(result.elapsedMs)));

    QCOMPARE(result.boxes.size(), 1);
    const SettingsBench::Box box = result.boxes.first();
    QCOMPARE(box.title, QStringLiteral("Veltrana Configtool"));
    QCOMPARE(box.text, noReplyText);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(!box.waitCursor);
    QCOMPARE(box.statusText, QStringLiteral("Schreibe Protokoll..."));
    QCOMPARE(bench->statusTextLabel()->text(), QString());
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(bench->setButtonsEnabled(true));

    // Unanswered: the port stays where it was.
    QCOMPARE(bench->device().lineSettingHistory().size(), historyBefore.size());
    QCOMPARE(bench->device().toolLineSetting().baud, 9600);
}

void TestSettingsWriteTimeout::ackWithoutLineEndIsNoAcceptance()
{
    QVERIFY(bench->setButtonsEnabled(true));
    bench->setResponder([](const QByteArray &frame) -> std::optional<QByteArray> {
        if (frame.startsWith("/?!SET"))
            return QByteArray("ACK");
        return std::nullopt;
    });
    bench->clearFrames();
    bench->widget<QDoubleSpinBox>("doubleSpinBoxBezugZaehlerstand")->setValue(42.0);

    const SettingsBench::ClickResult result = bench->click("pushButtonSetBezugZaehlerstand");

    const QByteArray frame = "/?!SET300CNT!42.0000";
    QCOMPARE(bench->device().frames(), QList<QByteArray>({frame, frame, frame}));
    const QList<SettingsBench::TimedFrame> timed = bench->timedFrames();
    QCOMPARE(timed.size(), 3);
    // Bytes came, so each attempt polls its 51 times (about 2.55 s) before the next copy.
    QVERIFY2(gapMs(timed, 1) >= 2400, qPrintable(QString::number(gapMs(timed, 1))));
    QVERIFY2(gapMs(timed, 2) >= 2400, qPrintable(QString::number(gapMs(timed, 2))));
    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text, noReplyText);
    QCOMPARE(result.boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(bench->statusTextLabel()->text(), QString());
}

QTEST_MAIN(TestSettingsWriteTimeout)
#include "tst_settings_write_timeout.moc"
