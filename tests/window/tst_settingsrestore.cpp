#include "restorerun.h"

// "Einstellungen sichern…" and "Einstellungen wiederherstellen…" through the real main window and device
// session, in the command line's backup format. tty names: ttyUSB340-342.

using namespace restoretest;

class TestSettingsRestore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dropPlatformNoise(); }
    void saveThenRestoreASubset();
    void meterReadingChecked_data();
    void meterReadingChecked();
    void radioBackupOnPlainDevice();
};

void TestSettingsRestore::saveThenRestoreASubset()
{
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB340"), wDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    QCOMPARE(bench.widget<QLabel>("labelAdapterSerial")->text(),
             QStringLiteral("Adapter-Seriennummer: FT000340"));

    BoxCatcher catcher;
    QString proposed;
    const QString saved = saveThroughMenu(bench, catcher, &proposed);
    QVERIFY(!saved.isEmpty());
    QVERIFY2(
        QRegularExpression(QStringLiteral("/veltrana-configtool/backups/FT000340-\\d{8}T\\d{6}Z\\.json$"))
            .match(proposed)
            .hasMatch(),
        qPrintable(proposed));
    QCOMPARE(saved, proposed);
    QCOMPARE(catcher.texts(), QStringList{QStringLiteral("Einstellungen gesichert: ") + saved});
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(object.value(QStringLiteral("serial")).toString(), QStringLiteral("FT000340"));
    QCOMPARE(object.value(QStringLiteral("firmware")).toString(), QStringLiteral("1.05"));
    QCOMPARE(object.value(QStringLiteral("address")).toInt(), 12);
    QCOMPARE(object.value(QStringLiteral("meter_reading")).toDouble(), 4711.252);
    QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // Someone changed the device since; the meter reading went on counting.
    SimDevice::State changed = wDevice();
    changed.protocol = 2;
    changed.address = 99;
    changed.channel = 9;
    changed.meterReading = 4712.5;
    QVERIFY(bench.reconnect(changed));
    bench.clearFrames();
    catcher.restart();
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, QString(), {QStringLiteral("Funk Kanal")});
    QCOMPARE(seen.backups, QStringList{QFileInfo(saved).fileName()});
    QCOMPARE(seen.before, (QStringList{"Zählerstand|4712.5000|4711.2520| ", "Geräteadresse|99|12|x",
                                       "Funk Kanal|9|5|x", "Protokoll|2|1|x"}));
    // What is left stays as the user chose it.
    QCOMPARE(seen.after, (QStringList{"Zählerstand|4712.5000|4711.2520| ", "Funk Kanal|9|5| "}));
    QVERIFY2(seen.afterMessage.startsWith(QStringLiteral("Geschrieben: Geräteadresse, Protokoll.")),
             qPrintable(seen.afterMessage));
    // Only what was checked, the protocol last.
    QCOMPARE(writesIn(bench.timedFrames()), (QList<QByteArray>{"/?!SETDEVADDR!12", "/?!SETMETERPROTOCOL!1"}));
    const SimDevice::State now = bench.device().state();
    QCOMPARE(now.address, 12);
    QCOMPARE(now.protocol, 1);
    QCOMPARE(now.channel, 9);
    QCOMPARE(now.meterReading, 4712.5);
    // The form shows what was read back.
    QCOMPARE(bench.widget<QSpinBox>("spinBoxDeviceAddress")->value(), 12);
    QVERIFY(catcher.boxes.isEmpty());
}

void TestSettingsRestore::meterReadingChecked_data()
{
    QTest::addColumn<double>("deviceReading");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("device lower (reset)") << 0.0 << QStringList{"Zählerstand|0.0000|10.0000|x"};
    QTest::newRow("device higher (counted on)") << 25.5 << QStringList{"Zählerstand|25.5000|10.0000| "};
    QTest::newRow("same") << 10.0 << QStringList();
}

void TestSettingsRestore::meterReadingChecked()
{
    QFETCH(double, deviceReading);
    QFETCH(QStringList, rows);
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB341"), plainDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    QString proposed;
    QVERIFY(!saveThroughMenu(bench, catcher, &proposed).isEmpty());
    SimDevice::State changed = plainDevice();
    changed.meterReading = deviceReading;
    QVERIFY(bench.reconnect(changed));
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, QString(), {}, false);
    QCOMPARE(seen.before, rows);
    QCOMPARE(seen.writeEnabled, !rows.isEmpty());
    if (rows.isEmpty())
        QCOMPARE(seen.beforeMessage, QStringLiteral("Das Gerät hat bereits die Werte der Sicherung."));
}

void TestSettingsRestore::radioBackupOnPlainDevice()
{
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB342"), wDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    QString proposed;
    QTemporaryDir elsewhere;
    const QString profile = elsewhere.filePath(QStringLiteral("profil.json"));
    QCOMPARE(saveThroughMenu(bench, catcher, &proposed, profile), profile);

    QVERIFY(bench.reconnect(plainDevice()));
    bench.clearFrames();
    catcher.restart();
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, profile, {});
    QCOMPARE(seen.before, (QStringList{"Impulse pro m3|500|200|x", "Zählerstand|10.0000|4711.2520|x"}));
    QVERIFY2(seen.beforeMessage.contains(QStringLiteral(
                 "Ausgelassen, das Gerät hat keine solche Einstellung: Geräteadresse, Funk Kanal, "
                 "Funk Sendeleistung, Funk Rx Gain.")),
             qPrintable(seen.beforeMessage));
    QCOMPARE(seen.after, QStringList());
    QCOMPARE(writesIn(bench.timedFrames()),
             (QList<QByteArray>{"/?!SET300IMP!200", "/?!SET300CNT!4711.2520"}));
    QCOMPARE(bench.device().state().impulses, 200);
    QCOMPARE(bench.device().state().address, plainDevice().address);
}

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestSettingsRestore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsrestore.moc"
