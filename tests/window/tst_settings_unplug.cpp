#include "serialtalk.h"
#include "settingsbench.h"

#include <QDoubleSpinBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QtTest>

#include <memory>

// The cable is pulled in the middle of a readout, a write follows on the dead port, then the device comes
// back.
class TestSettingsUnplug : public QObject
{
    Q_OBJECT

private slots:
    void unplugDuringReadoutThenWrite();
};

void TestSettingsUnplug::unplugDuringReadoutThenWrite()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    state.impulses = 700;
    SettingsBench bench(QStringLiteral("ttyUSB56"), state);
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());

    bool unplugged = false;
    bench.setOnPass([&](const SettingsBench::Pass &pass) {
        if (!unplugged && pass.statusText == QStringLiteral("Lese 3.0.0 Zählerstand...")) {
            unplugged = true;
            bench.device().unplug();
        }
    });
    SettingsBench::ClickResult result = bench.click("pushButtonReadSettings");
    bench.setOnPass(nullptr);

    QVERIFY(unplugged);
    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text,
             QStringLiteral("Fehler! Einstellungen konnten nicht erfolgreich gelesen werden!"));
    QCOMPARE(bench.controls().impulseText, QStringLiteral("700"));
    QCOMPARE(bench.statusTextLabel()->text(), QString());
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(bench.setButtonsEnabled(true));

    // The tool still holds the port open; a write on it cannot be answered.
    bench.widget<QDoubleSpinBox>("doubleSpinBoxBezugZaehlerstand")->setValue(5.0);
    result = bench.click("pushButtonSetBezugZaehlerstand");
    QCOMPARE(result.boxes.size(), 1);
    QCOMPARE(result.boxes.first().text, QStringLiteral("Wert konnte nicht gesetzt werden! NO REPLY/TIMEOUT"));
    QCOMPARE(bench.statusTextLabel()->text(), QString());

    // Disconnecting releases the port: Qt's lock file is gone.
    QVERIFY(line::lockFileExists(QStringLiteral("ttyUSB56")));
    QVERIFY(bench.disconnectDevice());
    QVERIFY(!line::lockFileExists(QStringLiteral("ttyUSB56")));
}

QTEST_MAIN(TestSettingsUnplug)
#include "tst_settings_unplug.moc"
