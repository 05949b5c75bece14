#include "restoredialog.h"
#include "settingsbench.h"

#include "platformnoise.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>

// "Einstellungen sichern…" and "Einstellungen wiederherstellen…" through the real main window and device
// session, in the command line's backup format. tty names: ttyUSB340-349.

namespace {

SimDevice::State wDevice()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    state.impulses = 200;
    state.meterReading = 4711.252;
    state.address = 12;
    state.channel = 5;
    state.txPower = 2;
    state.gain = 1;
    return state;
}

SimDevice::State plainDevice()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::Basic;
    state.version = "1.05";
    state.protocol = 1;
    state.impulses = 500;
    state.meterReading = 10.0;
    return state;
}

class DataHome
{
public:
    DataHome() { qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path())); }
    ~DataHome() { qunsetenv("XDG_DATA_HOME"); }
    QString path() const { return m_dir.path(); }
    QString backups() const { return m_dir.filePath(QStringLiteral("veltrana-configtool/backups")); }

private:
    QTemporaryDir m_dir;
};

QList<QByteArray> writesIn(const QList<SettingsBench::TimedFrame> &frames)
{
    QList<QByteArray> writes;
    for (const SettingsBench::TimedFrame &frame : frames) {
        if (frame.frame.startsWith("/?!SET"))
            writes << frame.frame;
    }
    return writes;
}

template <class T> T *child(QWidget &parent, const char *name)
{
    return parent.findChild<T *>(QString::fromLatin1(name));
}

// A row of the differences table: setting, device, file, checked.
struct Row
{
    QString setting;
    QString device;
    QString file;
    bool checked = false;
};

QList<Row> rowsOf(QTableWidget *table)
{
    QList<Row> rows;
    for (int row = 0; row < table->rowCount(); ++row)
        rows << Row{table->item(row, 0)->text(), table->item(row, 1)->text(), table->item(row, 2)->text(),
                    table->item(row, 0)->checkState() == Qt::Checked};
    return rows;
}

QStringList describe(const QList<Row> &rows)
{
    QStringList lines;
    for (const Row &row : rows)
        lines << QStringLiteral("%1|%2|%3|%4")
                     .arg(row.setting, row.device, row.file,
                          row.checked ? QStringLiteral("x") : QStringLiteral(" "));
    return lines;
}

// What the restore dialog showed, and what it did once its rows were (un)checked and "Schreiben" pressed.
struct RestoreSeen
{
    QStringList backups; // the list's file names, top first
    QStringList before;  // the table when the backup was chosen
    QString beforeMessage;
    QStringList after; // the table after writing and reading back
    QString afterMessage;
    bool writeEnabled = false;
};

// Saves the connected device's settings through the menu, accepting the file dialog's proposal (or
// `path`); returns the file saved, empty when none.
QString saveThroughMenu(SettingsBench &bench, BoxCatcher &catcher, QString *proposed,
                        const QString &path = QString())
{
    QAction *save = bench.window().findChild<QAction *>(QStringLiteral("actionEinstellungen_sichern"));
    QString saved;
    const bool ran =
        catcher.runDialogOf<QFileDialog>([save] { save->trigger(); },
                                         [&](QFileDialog &files) {
                                             if (!files.isVisible() || files.selectedFiles().isEmpty())
                                                 return false;
                                             *proposed = files.selectedFiles().first();
                                             if (!path.isEmpty())
                                                 files.selectFile(path);
                                             saved = files.selectedFiles().first();
                                             static_cast<QDialog &>(files).accept();
                                             return true;
                                         },
                                         nullptr, 30000);
    return ran ? saved : QString();
}

// Opens the restore dialog, chooses the backup (`file`, or the list's top one), unchecks the rows named in
// `uncheck`, writes, waits for the read-back.
RestoreSeen restoreThroughMenu(SettingsBench &bench, BoxCatcher &catcher, const QString &file,
                               const QStringList &uncheck, bool write = true)
{
    RestoreSeen seen;
    QAction *restore =
        bench.window().findChild<QAction *>(QStringLiteral("actionEinstellungen_wiederherstellen"));
    int step = 0;
    catcher.runDialogOf<RestoreDialog>(
        [restore] { restore->trigger(); },
        [&](RestoreDialog &dialog) {
            auto *tree = child<QTreeWidget>(dialog, "treeBackups");
            auto *table = child<QTableWidget>(dialog, "tableDifferences");
            auto *message = child<QLabel>(dialog, "labelMessage");
            auto *writeButton = child<QPushButton>(dialog, "pushButtonWrite");
            if (!dialog.isVisible())
                return false;
            if (step == 0) {
                if (dialog.deviceValues().isEmpty())
                    return false;
                for (int i = 0; i < tree->topLevelItemCount(); ++i)
                    seen.backups << tree->topLevelItem(i)->text(3);
                if (file.isEmpty() && tree->topLevelItemCount() > 0)
                    tree->topLevelItem(0)->setSelected(true);
                else
                    dialog.load(file);
                seen.before = describe(rowsOf(table));
                seen.beforeMessage = message->text();
                seen.writeEnabled = writeButton->isEnabled();
                if (!write || !writeButton->isEnabled())
                    return true;
                for (int row = 0; row < table->rowCount(); ++row) {
                    if (uncheck.contains(table->item(row, 0)->text()))
                        table->item(row, 0)->setCheckState(Qt::Unchecked);
                }
                QTimer::singleShot(0, writeButton, &QPushButton::click);
                step = 1;
                return false;
            }
            if (message->text().startsWith(QStringLiteral("Geschrieben")) ||
                message->text().startsWith(QStringLiteral("Nichts geschrieben"))) {
                seen.after = describe(rowsOf(table));
                seen.afterMessage = message->text();
                return true;
            }
            return false;
        },
        "pushButtonClose", 60000);
    return seen;
}

} // namespace

class TestSettingsRestore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dropPlatformNoise(); }
    void saveThenRestoreASubset();
    void meterReadingChecked_data();
    void meterReadingChecked();
    void radioBackupOnPlainDevice();
    void badFiles_data();
    void badFiles();
    void deviceStopsAnsweringMidWrite();
};

// Saved in the command line's place and format; restored with one difference left unchecked.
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

// The meter reading is offered checked only where the device lost counts.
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

// A W device's backup as a profile for a plain device: the radio settings are left out and said so.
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

void TestSettingsRestore::badFiles_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: a folder stands where the file should be
    QTest::addColumn<QString>("name");
    QTest::newRow("not JSON") << QByteArray("Firmware 1.05\n") << "kaputt.json";
    QTest::newRow("JSON, no backup") << QByteArray("{\"name\": \"x\"}") << "fremd.json";
    QTest::newRow("unreadable") << QByteArray() << "ordner.json";
}

// Nothing is offered, nothing written; the dialog says why in German.
void TestSettingsRestore::badFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, name);
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB343"), plainDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (content.isEmpty()) {
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    bench.clearFrames();
    BoxCatcher catcher;
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, path, {});
    QVERIFY(!seen.writeEnabled);
    QCOMPARE(seen.before, QStringList());
    QVERIFY2(!seen.beforeMessage.isEmpty() &&
                 seen.beforeMessage != QStringLiteral("Das Gerät hat bereits die Werte der Sicherung."),
             qPrintable(seen.beforeMessage));
    QVERIFY(writesIn(bench.timedFrames()).isEmpty());
}

// The device goes silent after the first write: the rest is not sent, the window says so.
void TestSettingsRestore::deviceStopsAnsweringMidWrite()
{
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB344"), plainDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    QString proposed;
    QVERIFY(!saveThroughMenu(bench, catcher, &proposed).isEmpty());
    SimDevice::State changed = plainDevice();
    changed.impulses = 100;
    changed.meterReading = 0.0;
    QVERIFY(bench.reconnect(changed));
    bench.clearFrames();
    int writes = 0;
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
    QCOMPARE(bench.device().state().impulses, 500);
    QCOMPARE(bench.device().state().meterReading, 0.0);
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
