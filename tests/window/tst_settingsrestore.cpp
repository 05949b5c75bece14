/*
 * Saves and restores device settings through the main window against a simulated device, then
 * compares the dialog's rows, the message boxes, the frames sent and the device's state
 * afterwards. The usual path is to save through the menu, give the simulator other values,
 * restore, and check what was offered and written. Tests on interrupted updates also put an entry
 * into the flash journal, through FlashJournal or as raw bytes, and then press the connect button.
 * The tty name ties these together: the adapter serial looked up from it names both the backup and
 * the journal entry, as ttyUSB340 goes with FT000340.
 */
#include "restorerun.h"

// "Einstellungen sichern…" and "Einstellungen wiederherstellen…" through the real main window and device
// session, in the command line's backup format; the pending entry of an interrupted update on "Verbinden".
// tty names: ttyUSB339-342, 345-349.

#include "flashjob/flashjournal.h"

using namespace restoretest;

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds. The
// class holds no fields: home, bench and catcher are locals, built anew for each row. DataHome is
// declared before the bench in each test, so it is in place when the window starts and outlives
// it.
class TestSettingsRestore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dropPlatformNoise(); }
    void saveThenRestoreASubset();
    void meterReadingChecked_data();
    void meterReadingChecked();
    void radioBackupOnPlainDevice();
    void backupFiles_data();
    void backupFiles();
    void lowerMeterReadingAsks_data();
    void lowerMeterReadingAsks();
    void pendingEntryOnConnect_data();
    void pendingEntryOnConnect();
    void pendingEntryRestoredFromConnect_data();
    void pendingEntryRestoredFromConnect();
    void saveNeverReplacesPendingBackup();
    void damagedJournalOnConnect_data();
    void damagedJournalOnConnect();
};

using Choices = QMap<QString, QString>;

namespace {

// The adapter's pending entry for `backup`, as an interrupted update leaves it.
bool openEntry(const QString &tty, const QString &backup)
{
    // Only the returned bool reaches the caller; the error text is not passed on. The serial comes
    // from the same adapterNamed() lookup that pending() uses, so both speak of the same entry.
    QString error;
    return FlashJournal().open({DeviceBench::adapterNamed(tty).serial, backup, QStringLiteral("1.05"),
                                QStringLiteral("/srv/fw-1.06.hex"), QDateTime::currentDateTimeUtc(), true,
                                QString(), QString()},
                               &error);
}

// The device's settings saved through the menu and named by a pending entry of the adapter, as an interrupted
// update leaves them; the path, empty when a step failed. The device stays connected.
QString savePending(SettingsBench &bench, BoxCatcher &catcher, const QString &tty)
{
    QString proposed;
    const QString saved = saveThroughMenu(bench, catcher, &proposed);
    // The && opens the entry only after a file was really saved, so no entry is made with an empty
    // backup path. A failed save and a failed open both end in the empty string, which is why
    // callers need just one isEmpty() check.
    return !saved.isEmpty() && openEntry(tty, saved) ? saved : QString();
}

// Asks a newly built FlashJournal on each call rather than the window. An entry that cannot be
// read is expected to count as pending too: damagedJournalOnConnect relies on that for its rows
// that leave the file alone.
bool pending(const QString &tty)
{
    return FlashJournal().pending(DeviceBench::adapterNamed(tty).serial).has_value();
}

// Edits a saved backup in place: parses the file, lets `change` alter the object, and writes the
// whole object back. Keys that `change` leaves alone keep their values, so a test can spoil
// exactly one of them.
bool rewrite(const QString &path, const std::function<void(QJsonObject &)> &change)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    // QFile refuses to open a file that is already open, so the read handle has to be closed
    // before the write below.
    file.close();
    change(object);
    // Truncating keeps no tail of the old text when the new one is shorter. The QFile is destroyed
    // on return, which flushes and closes it before the caller lets the dialog read the file.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QJsonDocument(object).toJson()) > 0;
}

} // namespace

// The backup holds address 12, channel 5, protocol 1 and reading 4711.252; the device is then
// moved to 99, 9, 2 and 4712.5. With the channel unticked by the test and the reading unticked by
// the dialog, just address and protocol may be written.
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
    // No target path is passed, so the name the dialog proposes is the one used; that is why
    // `saved` must equal `proposed` further down.
    const QString saved = saveThroughMenu(bench, catcher, &proposed);
    QVERIFY(!saved.isEmpty());
    // The time stamp differs from run to run, so only its shape is checked: eight digits, T, six
    // digits, Z, after the adapter serial.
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
    // QCOMPARE compares doubles with a small relative tolerance, so the reading need not survive
    // the trip through JSON bit for bit.
    QCOMPARE(object.value(QStringLiteral("meter_reading")).toDouble(), 4711.252);
    // Masks out the two read bits and compares with the empty set: neither group nor others may
    // read the backup. Other permission bits are not looked at.
    QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // Someone changed the device since; the meter reading went on counting.
    SimDevice::State changed = wDevice();
    changed.protocol = 2;
    changed.address = 99;
    changed.channel = 9;
    changed.meterReading = 4712.5;
    QVERIFY(bench.reconnect(changed));
    // Frames and boxes from the save and the reconnect are dropped here. The checks below on
    // written frames and on an empty box list then speak of the restore alone.
    bench.clearFrames();
    catcher.restart();
    // The empty path means no file is picked by hand, so the backup comes from the dialog's own
    // list; the last argument names the rows to untick. A row reads name, device value, backup
    // value and x when ticked, parted by bars. The reading starts without x because the device's
    // 4712.5 is above the saved 4711.252.
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, QString(), {QStringLiteral("Funk Kanal")});
    QCOMPARE(seen.backups, QStringList{QFileInfo(saved).fileName()});
    // The channel as the window's list names it.
    QCOMPARE(seen.before, (QStringList{"Zählerstand|4712.5000|4711.2520| ", "Geräteadresse|99|12|x",
                                       "Funk Kanal|9 - 2.414 GHz|5 - 2.410 GHz|x", "Protokoll|2|1|x"}));
    // What is left stays as the user chose it.
    QCOMPARE(seen.after,
             (QStringList{"Zählerstand|4712.5000|4711.2520| ", "Funk Kanal|9 - 2.414 GHz|5 - 2.410 GHz| "}));
    QVERIFY2(seen.afterMessage.startsWith(QStringLiteral("Geschrieben: Geräteadresse, Protokoll.")),
             qPrintable(seen.afterMessage));
    // Only what was checked, the protocol last.
    QCOMPARE(writesIn(bench.timedFrames()), (QList<QByteArray>{"/?!SETDEVADDR!12", "/?!SETMETERPROTOCOL!1"}));
    // The simulator's own state is checked besides the frames: address and protocol have gone back
    // to the backup's values, while the two unticked settings keep what the device had.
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
    // Writing is expected to be possible as soon as there is a row, even when the only one is
    // unticked as at 25.5. Only the empty list turns it off, and then the message must say that
    // the values already match.
    QCOMPARE(seen.writeEnabled, !rows.isEmpty());
    if (rows.isEmpty())
        QCOMPARE(seen.beforeMessage, QStringLiteral("Das Gerät hat bereits die Werte der Sicherung."));
}

// A backup from a device with radio, restored on one without: the settings both have are offered
// and written, and the radio settings are named in the message instead of becoming rows.
void TestSettingsRestore::radioBackupOnPlainDevice()
{
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB342"), wDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    QString proposed;
    // The profile lies outside the usual backup folder, so the restore has to be given its path.
    // The folder is deleted when the test returns.
    QTemporaryDir elsewhere;
    const QString profile = elsewhere.filePath(QStringLiteral("profil.json"));
    QCOMPARE(saveThroughMenu(bench, catcher, &proposed, profile), profile);

    QVERIFY(bench.reconnect(plainDevice()));
    bench.clearFrames();
    catcher.restart();
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, profile, {});
    // Both rows come ticked: the impulses differ, 500 against 200, and the device's reading of
    // 10.0 is below the saved 4711.252.
    QCOMPARE(seen.before, (QStringList{"Impulse pro m3|500|200|x", "Zählerstand|10.0000|4711.2520|x"}));
    QVERIFY2(seen.beforeMessage.contains(QStringLiteral(
                 "Ausgelassen, das Gerät hat keine solche Einstellung: Geräteadresse, Funk Kanal, "
                 "Funk Sendeleistung, Funk Rx Gain.")),
             qPrintable(seen.beforeMessage));
    // No rows remain after the write: the radio settings that were left out do not count as
    // differences still open.
    QCOMPARE(seen.after, QStringList());
    QCOMPARE(writesIn(bench.timedFrames()),
             (QList<QByteArray>{"/?!SET300IMP!200", "/?!SET300CNT!4711.2520"}));
    QCOMPARE(bench.device().state().impulses, 200);
    // The address in the backup must not have reached a device that does not offer this setting.
    QCOMPARE(bench.device().state().address, plainDevice().address);
}

// A backup file chosen with "Andere Datei…": another device's as a template, or one with a value no device
// can take, which is refused whole: no rows, nothing written.
void TestSettingsRestore::backupFiles_data()
{
    QTest::addColumn<QString>("key"); // set in the file to `value`
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("source"); // what the dialog's source line ends with
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("message");
    // Start of the message for a file turned down. The three refusal rows add the key, the range
    // it allows and the value found.
    const QString refused = QStringLiteral("Diese Sicherung wird nicht verwendet, nichts wird geschrieben: ");
    // Only the serial is changed, so the values stay usable and the address is still offered, 99
    // to 12. The source line must end with the template note; the other rows expect a closing
    // bracket there, which rules that note out.
    QTest::newRow("template from another device")
        << "serial" << QVariant("FT999999")
        << " – Sicherung eines anderen Geräts (Adapter FT999999), als Vorlage"
        << QStringList{"Geräteadresse|99|12|x"} << QString();
    QTest::newRow("channel 2.5") << "channel" << QVariant(2.5) << ")" << QStringList()
                                 << refused +
                                        "unmöglicher Wert für channel: ganze Zahl von 1 bis 9 erwartet, "
                                        "nicht „2.5“.";
    QTest::newRow("address 300") << "address" << QVariant(300) << ")" << QStringList()
                                 << refused + "unmöglicher Wert für address: ganze Zahl von 1 bis 255 "
                                              "erwartet, nicht „300“.";
    QTest::newRow("meter reading -5") << "meter_reading" << QVariant(-5) << ")" << QStringList()
                                      << refused + "unmöglicher Wert für meter_reading: Zahl von 0 bis "
                                                   "9999999.9999 erwartet, nicht „-5.0000“.";
}

void TestSettingsRestore::backupFiles()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, source);
    QFETCH(QStringList, rows);
    QFETCH(QString, message);
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB345"), wDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    QString proposed;
    QTemporaryDir elsewhere;
    const QString file = elsewhere.filePath(QStringLiteral("vorlage.json"));
    QCOMPARE(saveThroughMenu(bench, catcher, &proposed, file), file);
    // insert() replaces the value under an existing key, and fromVariant keeps its type: the
    // serial stays a string, the others stay numbers. One key is altered per run, so a refusal can
    // be put down to that key.
    QVERIFY(rewrite(file, [&](QJsonObject &object) { object.insert(key, QJsonValue::fromVariant(value)); }));

    SimDevice::State changed = wDevice();
    // Keeps one real difference between device and backup. An empty row list then shows that the
    // file was refused, not that there was nothing to restore.
    changed.address = 99;
    QVERIFY(bench.reconnect(changed));
    bench.clearFrames();
    catcher.restart();
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, file, {});
    QVERIFY2(seen.source.endsWith(source), qPrintable(seen.source));
    QCOMPARE(seen.before, rows);
    QCOMPARE(seen.writeEnabled, !rows.isEmpty());
    // The template row carries no message, and its text is left unchecked.
    if (!message.isEmpty())
        QCOMPARE(seen.beforeMessage, message);
    const QList<QByteArray> written = writesIn(bench.timedFrames());
    // Rows and writes must agree: with a row, exactly one frame sets address 12; without one, no
    // write goes out and the device stays at 99.
    QCOMPARE(written, rows.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{"/?!SETDEVADDR!12"});
    QCOMPARE(bench.device().state().address, rows.isEmpty() ? 99 : 12);
    // Holds for all four files. For channel 2.5 it also shows that the value was not rounded to a
    // whole channel and written.
    QCOMPARE(bench.device().state().channel, wDevice().channel);
}

// A reading written lower than the device's is asked for first: counters that follow the meter see it fall.
void TestSettingsRestore::lowerMeterReadingAsks_data()
{
    // Both rows start from the same state, 25.5 on the device and 10.0 in the backup; only the
    // answer differs. Yes brings the device down to 10.0, No leaves it at 25.5 with nothing sent.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<double>("reading"); // the device's afterwards
    QTest::addColumn<QString>("message");
    QTest::newRow("yes") << "Yes" << 10.0 << "Geschrieben: Zählerstand.";
    QTest::newRow("no") << "No" << 25.5 << "Nichts geschrieben: der Zählerstand bleibt, wie er ist.";
}

void TestSettingsRestore::lowerMeterReadingAsks()
{
    QFETCH(QString, answer);
    QFETCH(double, reading);
    QFETCH(QString, message);
    DataHome home;
    SettingsBench bench(QStringLiteral("ttyUSB346"), plainDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    QString proposed;
    QVERIFY(!saveThroughMenu(bench, catcher, &proposed).isEmpty());
    SimDevice::State counted = plainDevice();
    counted.meterReading = 25.5;
    QVERIFY(bench.reconnect(counted));
    bench.clearFrames();
    catcher.restart();
    // The key is the start of a box's text and the value is the button to press in it. It is set
    // after the restart, just before the restore that raises the question.
    catcher.answer = answers({{QStringLiteral("Der Zählerstand des Geräts"), answer}});
    // A reading below the device's comes unticked, so the last argument ticks it by hand;
    // otherwise there would be nothing to write and no question. `before` still shows the row
    // unticked, as the dialog first offered it.
    const RestoreSeen seen = restoreThroughMenu(bench, catcher, QString(), {}, true, {"Zählerstand"});
    QCOMPARE(seen.before, QStringList{"Zählerstand|25.5000|10.0000| "});
    // The whole list is compared, so exactly one box may appear, and it must name both readings
    // with four decimals.
    QCOMPARE(catcher.texts(),
             QStringList{"Der Zählerstand des Geräts (25.5000 m³) wird auf 10.0000 m³ gesenkt. Zähler und "
                         "Statistiken, die den Zählerstand auswerten, sehen ihn dann fallen.\n\nTrotzdem "
                         "schreiben?"});
    QVERIFY2(seen.afterMessage.startsWith(message), qPrintable(seen.afterMessage));
    QCOMPARE(bench.device().state().meterReading, reading);
    QCOMPARE(writesIn(bench.timedFrames()).isEmpty(), answer == QLatin1String("No"));
}

// "Verbinden" on a device whose adapter has a pending entry: one box that says so; left for later, or the
// entry discarded after a question (the backup file stays either way).
void TestSettingsRestore::pendingEntryOnConnect_data()
{
    // `boxes` counts what the connect click brings up: one for the offer alone, two when
    // discarding asks again. Only a Yes to that second question ends the pending state.
    QTest::addColumn<Choices>("choices"); // box text start -> button
    QTest::addColumn<int>("boxes");
    QTest::addColumn<bool>("stillPending");
    const QString offer = QStringLiteral("Ein Update dieses Geräts");
    const QString question = QStringLiteral("Die Vormerkung wirklich verwerfen?");
    QTest::newRow("later") << Choices{{offer, "Später"}} << 1 << true;
    QTest::newRow("discard, then no")
        << Choices{{offer, "Vormerkung verwerfen…"}, {question, "No"}} << 2 << true;
    QTest::newRow("discard, then yes")
        << Choices{{offer, "Vormerkung verwerfen…"}, {question, "Yes"}} << 2 << false;
}

void TestSettingsRestore::pendingEntryOnConnect()
{
    QFETCH(Choices, choices);
    QFETCH(int, boxes);
    QFETCH(bool, stillPending);
    const QString tty = QStringLiteral("ttyUSB347");
    DataHome home;
    SettingsBench bench(tty, wDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    const QString saved = savePending(bench, catcher, tty);
    QVERIFY(!saved.isEmpty());
    // The entry was made while connected, after the first connect had already run. Disconnecting
    // lets the click below be the first connect that finds it.
    QVERIFY(bench.disconnectDevice());

    catcher.restart();
    catcher.answer = answers(choices);
    bench.widget<QPushButton>("C_Verbinden")->click();
    // Whatever is answered, the connection stands afterwards; the offer does not hold it up or
    // undo it.
    QCOMPARE(bench.connectCaption(), QStringLiteral("Verbindung trennen"));
    // A failed QCOMPARE leaves the test function, so first() below is not reached with an empty
    // list.
    QCOMPARE(catcher.boxes.size(), boxes);
    const BoxCatcher::Box &offer = catcher.boxes.first();
    QCOMPARE(offer.text,
             QStringLiteral("Ein Update dieses Geräts (Adapter FT000347) wurde nicht abgeschlossen. "
                            "Seine Einstellungen von davor (Firmware 1.05) sind gesichert in %1.\n\n"
                            "Das Gerät antwortet mit Firmware 1.05. „Einstellungen "
                            "wiederherstellen…“ zeigt, was von der Sicherung abweicht, und schreibt "
                            "es zurück.")
                 .arg(saved));
    QStringList buttons = offer.buttonTexts;
    // The order of buttons in a box depends on the platform's style, so both sides are compared
    // sorted.
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Einstellungen wiederherstellen…", "Später", "Vormerkung verwerfen…"}));
    if (boxes > 1)
        QVERIFY2(catcher.boxes.at(1).text.endsWith(saved), qPrintable(catcher.boxes.at(1).text));
    // The journal changes with the answer, but the backup file must exist in all three cases, even
    // after the entry was discarded.
    QCOMPARE(pending(tty), stillPending);
    QVERIFY(QFileInfo::exists(saved));
    // Nothing is written by the box itself.
    QVERIFY(writesIn(bench.timedFrames()).isEmpty());
}

// The box's restore: the pending backup is marked in the list, and once the device holds its values again the
// entry is closed; a device that came back as another variant cannot hold them all, and the entry stays.
void TestSettingsRestore::pendingEntryRestoredFromConnect_data()
{
    // In both rows the device comes back with reading 0 and address 1. As a basic device it has no
    // address to offer, so only the reading is restored and the entry must stay pending.
    QTest::addColumn<bool>("basicAfter"); // the W device came back as a basic one
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("messageEnd");
    QTest::newRow("same variant") << false
                                  << QStringList{"Zählerstand|0.0000|4711.2520|x", "Geräteadresse|1|12|x"}
                                  << "das Gerät hat jetzt die Werte der Sicherung.";
    QTest::newRow("came back basic")
        << true << QStringList{"Zählerstand|0.0000|4711.2520|x"}
        << "Die Sicherung bleibt vorgemerkt: sie stammt von der Variante W, das Gerät meldet basic.";
}

void TestSettingsRestore::pendingEntryRestoredFromConnect()
{
    QFETCH(bool, basicAfter);
    QFETCH(QStringList, rows);
    QFETCH(QString, messageEnd);
    const QString tty = QStringLiteral("ttyUSB348");
    DataHome home;
    SettingsBench bench(tty, wDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    const QString saved = savePending(bench, catcher, tty);
    QVERIFY(!saved.isEmpty());
    QVERIFY(bench.disconnectDevice());
    // The new firmware came up on factory values.
    SimDevice::State factory = wDevice();
    factory.address = 1;
    factory.meterReading = 0;
    if (basicAfter) {
        factory.variant = SimDevice::Variant::Basic;
        factory.version = "1.05";
    }
    // Set while disconnected, so the next connect is the first time the window meets the factory
    // values.
    bench.device().setState(factory);

    catcher.restart();
    catcher.answer =
        answers({{QStringLiteral("Ein Update dieses Geräts"), "Einstellungen wiederherstellen…"}});
    QPushButton *connectButton = bench.widget<QPushButton>("C_Verbinden");
    // The restore dialog is reached from the connect click here, through the box's button, not
    // from the menu. restoreThrough therefore takes the action that opens it as a callable.
    const RestoreSeen seen =
        restoreThrough([connectButton] { connectButton->click(); }, catcher, QString(), {});
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(seen.times.size(), 1);
    QVERIFY2(seen.times.first().endsWith(QStringLiteral(" (vor unterbrochenem Update)")),
             qPrintable(seen.times.first()));
    QCOMPARE(seen.before, rows);
    // The list is empty afterwards in the basic case too. Having no differences left is thus not
    // enough to close the entry; the variant has to match as well, as the pending check below
    // shows.
    QCOMPARE(seen.after, QStringList());
    QVERIFY2(seen.afterMessage.endsWith(messageEnd), qPrintable(seen.afterMessage));
    QCOMPARE(pending(tty), basicAfter);
    QVERIFY(QFileInfo::exists(saved));
    // The reading is written back for both variants, even where the entry stays open.
    QCOMPARE(bench.device().state().meterReading, 4711.252);
}

// The file dialog of "Einstellungen sichern…" may name a pending backup; it is not replaced.
void TestSettingsRestore::saveNeverReplacesPendingBackup()
{
    const QString tty = QStringLiteral("ttyUSB349");
    DataHome home;
    SettingsBench bench(tty, wDevice());
    QVERIFY(bench.isReady());
    QVERIFY(bench.connectDevice());
    BoxCatcher catcher;
    const QString saved = savePending(bench, catcher, tty);
    QVERIFY(!saved.isEmpty());
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The bytes from before the attempt, compared with the file at the end of the test.
    const QByteArray before = file.readAll();
    file.close();

    SimDevice::State changed = wDevice();
    // With another address on the device, a save that did go through would change the file's
    // content, and the byte comparison would notice.
    changed.address = 99;
    bench.device().setState(changed);
    catcher.restart();
    // The file dialog's own question is answered yes: the tool must still keep the file. The dialog is
    // accepted from the event loop, so that its question comes up outside the catcher's look.
    catcher.answer = [](QMessageBox &box) { return box.button(QMessageBox::Yes); };
    QAction *save = bench.window().findChild<QAction *>(QStringLiteral("actionEinstellungen_sichern"));
    // The lambda below returns false on each call and so is asked again while the dialog is up.
    // This flag makes sure the file is selected and the accept queued just once.
    bool accepted = false;
    // False is the expected result, since the lambda never reports that it is done; the dialog
    // closes through the queued accept.
    QVERIFY(catcher.runDialogOf<QFileDialog>(
                [save] { save->trigger(); },
                [&](QFileDialog &files) {
                    if (!accepted && files.isVisible() && BoxCatcher::selectFile(files, saved)) {
                        accepted = true;
                        // accept() is protected in QFileDialog but public in QDialog, hence the
                        // cast; being virtual, the file dialog's own version still runs. Passing
                        // &files as context drops the timer if the dialog is destroyed first.
                        QTimer::singleShot(0, &files, [&files] { static_cast<QDialog &>(files).accept(); });
                    }
                    return false; // done once the dialog has gone
                },
                nullptr, 30000) == false);
    // Tells a dialog that was really used from one that never appeared, as the call above would
    // give false for both.
    QVERIFY(accepted);
    // Exactly two boxes also means that no box reporting a successful save came up.
    QCOMPARE(catcher.boxes.size(), 2); // the file dialog's question, then the refusal
    QCOMPARE(catcher.boxes.last().text,
             QStringLiteral("%1 hält die Einstellungen von vor einem unterbrochenen Update und wird nicht "
                            "ersetzt. Nichts gesichert; bitte einen anderen Dateinamen wählen.")
                 .arg(saved));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    QVERIFY(pending(tty));
}

// A journal file that cannot be read may hide any device's backup: "Verbinden" says so, offers only to
// discard it (after a question) or to leave it, and never the restore or an update.
void TestSettingsRestore::damagedJournalOnConnect_data()
{
    // Three ways for an entry to be unreadable: JSON cut off in the middle, well-formed JSON with
    // a state the journal does not know, and bytes that are not valid UTF-8.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Choices>("choices");
    QTest::addColumn<bool>("stillPending");
    const QString offer = QStringLiteral("Die Vormerkung eines Updates");
    const QString question = QStringLiteral("Die unlesbare Vormerkung wirklich verwerfen?");
    QTest::newRow("no JSON, later") << QByteArray("{\"serial\": \"FT0") << Choices{{offer, "Später"}} << true;
    QTest::newRow("unknown state, discard then no")
        << QByteArray(R"({"serial": "FT000339", "backup": "/x.json", "state": "halb"})")
        << Choices{{offer, "Vormerkung verwerfen…"}, {question, "No"}} << true;
    QTest::newRow("not UTF-8, discard then yes")
        << QByteArray("{\"serial\": \"FT\xff\xfe\"}")
        << Choices{{offer, "Vormerkung verwerfen…"}, {question, "Yes"}} << false;
}

void TestSettingsRestore::damagedJournalOnConnect()
{
    QFETCH(QByteArray, content);
    QFETCH(Choices, choices);
    QFETCH(bool, stillPending);
    const QString tty = QStringLiteral("ttyUSB339");
    DataHome home;
    SettingsBench bench(tty, wDevice());
    QVERIFY(bench.isReady());
    // The journal is one file per adapter, named after its serial. It is written by hand because
    // open() would not produce such content, and before the first connect, as no backup has to be
    // saved here.
    const QString journal = QDir(FlashJournal().folder()).filePath(QStringLiteral("FT000339.json"));
    QVERIFY(QDir().mkpath(QFileInfo(journal).absolutePath()));
    QFile file(journal);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    // Closing flushes the bytes to disk, so the window finds the full content when it connects.
    file.close();

    BoxCatcher catcher;
    catcher.answer = answers(choices);
    bench.widget<QPushButton>("C_Verbinden")->click();
    QCOMPARE(bench.connectCaption(), QStringLiteral("Verbindung trennen"));
    // Each entry in `choices` answers one box, so its size is also the number of boxes expected:
    // one for later, two for a discard with its question.
    QCOMPARE(catcher.boxes.size(), choices.size());
    const BoxCatcher::Box &offer = catcher.boxes.first();
    QVERIFY2(
        offer.text.startsWith(QStringLiteral("Die Vormerkung eines Updates für diesen Adapter (FT000339) "
                                             "ist nicht lesbar: %1")
                                  .arg(journal)),
        qPrintable(offer.text));
    QStringList buttons = offer.buttonTexts;
    buttons.sort();
    // Unlike the offer for a readable entry, there is no restore button here.
    QCOMPARE(buttons, (QStringList{"Später", "Vormerkung verwerfen…"}));
    QCOMPARE(pending(tty), stillPending);
    // After a discard the journal must still return an entry for this serial, with its pending
    // flag off: discarding does not leave the adapter without any entry.
    if (!stillPending)
        QVERIFY(!FlashJournal().entry(DeviceBench::adapterNamed(tty).serial)->pending);
    QVERIFY(writesIn(bench.timedFrames()).isEmpty());
}

int main(int argc, char **argv)
{
    // The save test looks for a QFileDialog, selects a file in it and answers its overwrite
    // question as a QMessageBox. A native dialog would offer no such widgets to drive, so Qt's own
    // are forced before any dialog is made.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    // qExec returns the number of failed tests, which becomes the exit code: zero only when all
    // passed.
    TestSettingsRestore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsrestore.moc"
