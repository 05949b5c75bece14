/*
 * Runs restores through the bench's menu in two situations: with a path that holds no usable
 * backup, and with a simulated device that goes silent after the first write. A bad file must end
 * in a message and no write frame; the silent device must keep the value written first and leave
 * the next one as it was. Both tests build their own SettingsBench on their own tty name, so
 * neither depends on the other having run.
 */
#include "restorerun.h"

// Restoring from files that are no backup, and onto a device that stops answering. tty names:
// ttyUSB343-344.

using namespace restoretest;

class TestSettingsRestoreFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dropPlatformNoise(); }
    void badFiles_data();
    void badFiles();
    void deviceStopsAnsweringMidWrite();
};

void TestSettingsRestoreFaults::badFiles_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: a folder stands where the file should be
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("says"); // after "<path>: "; %1 stands for the system's reason
    const QString noBackup = QStringLiteral("keine Sicherung eines Veltrana-Geräts.");
    QTest::newRow("not JSON") << QByteArray("Firmware 1.05\n") << "kaputt.json" << noBackup;
    QTest::newRow("JSON, no backup") << QByteArray("{\"name\": \"x\"}") << "fremd.json" << noBackup;
    QTest::newRow("unreadable") << QByteArray() << "ordner.json"
                                << QStringLiteral("kann nicht gelesen werden (%1).");
}

void TestSettingsRestoreFaults::badFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, name);
    QFETCH(QString, says);
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB343"), plainDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (content.isEmpty()) {
        // A folder under the file's name makes opening it fail without changing any permissions,
        // which would not stop a test run as root.
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Frames recorded up to here would otherwise count in the write check at the end.
    bench.clearFrames();
    BoxCatcher catcher;
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, path, {});
    QVERIFY(!seen.writeEnabled);
    QCOMPARE(seen.before, QStringList());
    // The file named, and what is wrong with it; for a file that cannot be read, why, as the system says.
    if (says.contains(QStringLiteral("%1"))) {
        // Opening the same path again yields the system's own wording, so the expected text does
        // not depend on platform or language.
        QFile probe(path);
        QVERIFY(!probe.open(QIODevice::ReadOnly));
        QVERIFY(!probe.errorString().isEmpty());
        says = says.arg(probe.errorString());
    }
    QCOMPARE(seen.beforeMessage, path + QStringLiteral(": ") + says);
    QVERIFY(writesIn(bench.timedFrames()).isEmpty());
}

void TestSettingsRestoreFaults::deviceStopsAnsweringMidWrite()
{
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB344"), plainDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    QString proposed;
    QVERIFY(!saveThroughMenu(bench, catcher, &proposed).isEmpty());
    // The backup holds the values of plainDevice(). Changing two of them gives the restore more
    // than one setting to write, so the silence can fall between two writes.
    SimDevice::State changed = plainDevice();
    changed.impulses = 100;
    changed.meterReading = 0.0;
    QVERIFY(bench.reconnect(changed));
    bench.clearFrames();
    int writes = 0;
    // Up to and including the first SET frame the result is nullopt, and writes goes from 0 to 1.
    // From then on any frame, a second SET or a read, gets an empty answer.
    bench.setResponder([&writes](const QByteArray &frame) -> std::optional<QByteArray> {
        if (frame.startsWith("/?!SET") && ++writes == 1)
            return std::nullopt;
        return writes >= 1 ? std::optional<QByteArray>(QByteArray()) : std::nullopt;
    });
    catcher.restart();
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, QString(), {});
    QVERIFY2(seen.afterMessage.contains(
                 QStringLiteral("Zählerstand konnte nicht gesetzt werden! NO REPLY/TIMEOUT")),
             qPrintable(seen.afterMessage));
    QVERIFY2(seen.afterMessage.contains(QStringLiteral("Das Gerät antwortet nicht mehr")),
             qPrintable(seen.afterMessage));
    // The impulses went from 100 back to 500 with the first write; the meter reading, next in
    // turn, is still the changed device's 0.0.
    QCOMPARE(bench.device().state().impulses, 500);
    QCOMPARE(bench.device().state().meterReading, 0.0);
}

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestSettingsRestoreFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsrestore_faults.moc"
