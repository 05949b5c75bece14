/*
 * Drives the firmware update dialog through its widgets against simulated adapters and
 * bootloaders, from the first look at the form to the end of a transfer. The dialog lists the
 * ports when it is built, so a test plugs in its adapters first. A click on Flash then checks port
 * and file, emits the start signal and hands the work to a worker, whose progress and result come
 * back as hint, picture, bar and message box. Form reaches the widgets by object name, and
 * BoxCatcher records the boxes, which would otherwise wait for a person. The last test opens the
 * dialog from the main window's menu.
 */
#include "fwupdate.h"
#include "mainwindow.h"

#include "boxcatcher.h"
#include "devicebench.h"
#include "fwtestsupport.h"
#include "platformnoise.h"
#include "portchoice.h"
#include "serialtalk.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include <sys/stat.h>

using namespace fwtest;

namespace {

const QString messageTitle = QStringLiteral("Veltrana Configtool");
const QString doneText = QStringLiteral("Update erfolgreich abgeschlossen.");
// Compared literally with the label's text, markup and line breaks included, so a change of
// wording in the form has to be made here too.
const QString hintText = QStringLiteral(
    "<html><head/><body><p>Halten Sie beide Tasten gedrückt für ca. 5-10 Sekunden. <br/>Sobald im Display "
    "&quot;Restart&quot; erscheint, lassen Sie die Tasten los.<br/>Das Firmware Update beginnt danach."
    "</p></body></html>");

// Fake adapters, each with the simulated bootloader behind it.
// A bench adapter whose device waits in its bootloader, started.
SimBootloader *plugWaiting(DeviceBench &bench, const Testbed::Adapter &adapter)
{
    // A bootloader that could not be plugged in comes back as null and is not started; the tests
    // check the result before they use it.
    SimBootloader *boot = bench.plugBootloader(adapter);
    if (boot)
        boot->start();
    return boot;
}

SimBootloader *plugWaiting(DeviceBench &bench, const QString &tty)
{
    return plugWaiting(bench, DeviceBench::adapterNamed(tty));
}

// Looks the widgets up once by object name. The pointers are bare and belong to the dialog, so a
// Form is of use only while its dialog lives.
struct Form
{
    explicit Form(fwupdate &d)
        : dialog(d), file(d.findChild<QLineEdit *>(QStringLiteral("lineEditFirmwareFile"))),
          select(d.findChild<QPushButton *>(QStringLiteral("pushButtonSelectPath"))),
          port(d.findChild<QComboBox *>(QStringLiteral("C_Port"))),
          refresh(d.findChild<QPushButton *>(QStringLiteral("C_Refresh"))),
          picture(d.findChild<QLabel *>(QStringLiteral("labelUpdate"))),
          hint(d.findChild<QLabel *>(QStringLiteral("labelHinweis"))),
          progress(d.findChild<QProgressBar *>(QStringLiteral("progressBar"))),
          flash(d.findChild<QPushButton *>(QStringLiteral("pushButtonFlash"))),
          close(d.findChild<QPushButton *>(QStringLiteral("pushButtonClose")))
    {
    }
    // findChild gives null for a name that is missing or has another type, and the other methods
    // dereference without asking. This check turns a renamed widget into a plain test failure.
    bool complete() const
    {
        return file && select && port && refresh && picture && hint && progress && flash && close;
    }
    // The four controls that a transfer locks. The close button is left out because it has to stay
    // usable while a transfer runs.
    bool controlsEnabled() const
    {
        return flash->isEnabled() && refresh->isEnabled() && port->isEnabled() && select->isEnabled();
    }
    // Not the plain opposite of controlsEnabled(): with two controls locked and two open, both
    // answer false, so a half-done switch fails either check.
    bool controlsDisabled() const
    {
        return !flash->isEnabled() && !refresh->isEnabled() && !port->isEnabled() && !select->isEnabled();
    }
    // Compares pixels, since a label keeps no resource name and QPixmap has no comparison of its
    // own.
    bool showsPicture(const QString &resource) const
    {
        return picture->pixmap(Qt::ReturnByValue).toImage() == QPixmap(resource).toImage();
    }
    QStringList items() const
    {
        QStringList list;
        for (int i = 0; i < port->count(); ++i)
            list << port->itemText(i);
        return list;
    }

    fwupdate &dialog;
    QLineEdit *file;
    QPushButton *select;
    QComboBox *port;
    QPushButton *refresh;
    QLabel *picture;
    QLabel *hint;
    QProgressBar *progress;
    QPushButton *flash;
    QPushButton *close;
};

// Writes the sample program with CRLF line ends. It has seven records, the number that the line
// counts and progress values in the transfer tests rest on.
QString smallHexFile(const QTemporaryDir &dir)
{
    QByteArray content;
    for (const QString &line : smallHexLines())
        content += line.toLatin1() + "\r\n";
    return writeFile(dir.filePath(QStringLiteral("app.hex")), content);
}

// Runs the action in the calling thread and returns the milliseconds it took, so a handler that
// blocks shows up in the result.
qint64 timed(const std::function<void()> &action)
{
    QElapsedTimer clock;
    clock.start();
    action();
    return clock.elapsed();
}

} // namespace

// Holds no members: each test sets up the adapters, dialog and catcher it needs as locals, so
// nothing carries over from one data row to the next.
class TestFwUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formAndRefresh();
    void flashChecks_data();
    void flashChecks();
    void chooseFile();
    void completeTransferTwice();
    void fileCheckedFirst_data();
    void fileCheckedFirst();
    void transferFailures_data();
    void transferFailures();
    void closeWhileWaiting_data();
    void closeWhileWaiting();
    void unknownStatusChangesNothing();
    void menuEntry_data();
    void menuEntry();
};

void TestFwUpdate::initTestCase()
{
    dropPlatformNoise();
}

void TestFwUpdate::formAndRefresh()
{
    DeviceBench bench;
    QVERIFY(plugWaiting(bench, QStringLiteral("ttyUSB65")));

    fwupdate dialog(nullptr);
    Form form(dialog);
    QVERIFY(form.complete());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Firmware Update"));
    QCOMPARE(dialog.styleSheet(), QStringLiteral("QDialog {\n\t background-color: white;\n}"));
    QCOMPARE(form.hint->text(), hintText);
    QVERIFY(form.hint->isHidden());
    // The form carries the photograph; the constructor swaps in the plain picture.
    QVERIFY(form.showsPicture(QStringLiteral(":/fwupdate0.png")));
    // Also shows that the two resources differ; with equal pictures the check above would prove
    // nothing.
    QVERIFY(!form.showsPicture(QStringLiteral(":/fwupdate1.png")));
    QVERIFY(form.file->isReadOnly());
    QCOMPARE(form.close->text(), QStringLiteral("Schließen"));
    QCOMPARE(form.select->text(), QStringLiteral("auswählen"));
    QVERIFY(!form.refresh->icon().isNull());
    QCOMPARE(form.progress->value(), 0);
    QVERIFY(form.controlsEnabled());
    // A worker exists only from a Flash that passed the checks until its result has been handled.
    QVERIFY(!dialog.hasTransferWorker());
    QCOMPARE(form.items(), QStringList{QStringLiteral("ttyUSB65 - TALVENOR GAS")});

    // The dialog's own refresh: a second device appears, an adapter of other equipment is not offered.
    Testbed::Adapter other = DeviceBench::adapterNamed(QStringLiteral("ttyUSB67"));
    // Only serial number and product text change, so this stays an FTDI port: it counts among the
    // ports found but not among those offered, which gives 3 found and 2 offered below.
    other.serial = QStringLiteral("FT0THER1");
    other.product = QStringLiteral("SOMETHING_ELSE");
    QVERIFY(plugWaiting(bench, QStringLiteral("ttyUSB66")));
    QVERIFY(plugWaiting(bench, other));
    form.refresh->click();
    QCOMPARE(form.items().size(), 2);
    QVERIFY(form.items().contains(QStringLiteral("ttyUSB66 - TALVENOR GAS")));
    QCOMPARE(dialog.foundPorts().size(), 3); // every FTDI port is kept
    QVERIFY(form.controlsEnabled());
}

// Each row sets the port list and the chosen text independently, which allows pairs that the
// dialog's own refresh would not produce.
void TestFwUpdate::flashChecks_data()
{
    QTest::addColumn<QStringList>("portList"); // the dialog's port list, in order
    QTest::addColumn<QString>("item");         // the chosen combo-box text
    QTest::addColumn<bool>("fileChosen");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("startedOn"); // port name the transfer starts on, empty for none

    const QString portMessage = QStringLiteral("Bitte wählen Sie einen COM-Port.");
    const QString fileMessage = QStringLiteral("Bitte wählen Sie eine Firmware Datei.");
    const QString portFailed = QStringLiteral("COM-Port. konnte nicht geöffnet werden!");
    // With both missing, only the port is complained about: the port check comes first and ends
    // the click.
    QTest::newRow("no port, no file") << QStringList() << QString() << false << portMessage << QString();
    QTest::newRow("no port, file chosen") << QStringList() << QString() << true << portMessage << QString();
    QTest::newRow("port, no file") << QStringList{QStringLiteral("ttyUSB68")}
                                   << QStringLiteral("ttyUSB68 - TALVENOR GAS") << false << fileMessage
                                   << QString();
    // A port is chosen when its name occurs in the item text. "ttyUSB68" does not occur in
    // "ttyUSB5 - TALVENOR GAS", so this counts as no port although an item is selected.
    QTest::newRow("item names no listed port")
        << QStringList{QStringLiteral("ttyUSB68")} << QStringLiteral("ttyUSB5 - TALVENOR GAS") << true
        << portMessage << QString();
    // Both names occur in the item text: the later entry of the port list wins.
    QTest::newRow("ttyUSB6 then ttyUSB66, item ttyUSB66")
        << QStringList{QStringLiteral("ttyUSB6"), QStringLiteral("ttyUSB66")}
        << QStringLiteral("ttyUSB66 - X") << true << portFailed << QStringLiteral("ttyUSB66");
    // The same item with the list turned round. "ttyUSB6" is also a part of "ttyUSB66", and as the
    // later entry it becomes the port the transfer starts on.
    QTest::newRow("ttyUSB66 then ttyUSB6, item ttyUSB66")
        << QStringList{QStringLiteral("ttyUSB66"), QStringLiteral("ttyUSB6")}
        << QStringLiteral("ttyUSB66 - X") << true << portFailed << QStringLiteral("ttyUSB6");
}

void TestFwUpdate::flashChecks()
{
    QFETCH(QStringList, portList);
    QFETCH(QString, item);
    QFETCH(bool, fileChosen);
    QFETCH(QString, message);
    QFETCH(QString, startedOn);

    // The adapters are there for the dialog's refresh and gone before Flash: the ports are in the dialog's
    // lists, but nothing can be opened.
    QTemporaryDir dir;
    DeviceBench bench;
    for (const QString &name : portList)
        QVERIFY(bench.plugSilent(DeviceBench::adapterNamed(name)));
    fwupdate dialog(nullptr);
    dialog.show();
    Form form(dialog);
    QStringList found;
    for (const PortEntry &entry : dialog.foundPorts())
        found << entry.portName;
    // The rows with two names depend on the order of the list, so it must be the order of plugging
    // in before the outcome means anything.
    QCOMPARE(found, portList);
    for (const QString &name : portList)
        QVERIFY(bench.unplug(name));
    // Replaces what the refresh offered by the row's own text; an empty text leaves the box
    // without an item.
    form.port->clear();
    if (!item.isEmpty())
        form.port->addItem(item);
    if (fileChosen)
        form.file->setText(smallHexFile(dir));
    QSignalSpy starts(&dialog, &fwupdate::signalStartFirmwareUpdate);

    // Must exist before the click, because the messages of the checks come up inside it.
    BoxCatcher catcher;
    form.flash->click();
    // Only a started transfer reports later, through the event loop. In the other rows the box has
    // already been closed when click() returns, so no wait is needed.
    if (!startedOn.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(!catcher.boxes.isEmpty(), 5000);

    QCOMPARE(catcher.texts(), QStringList{message});
    const BoxCatcher::Box box = catcher.boxes.first();
    QCOMPARE(box.title, messageTitle);
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, &dialog);
    // The signal tells a refused click from a transfer that started and then failed to open its
    // port; to the user both end in a box.
    QCOMPARE(starts.size(), startedOn.isEmpty() ? 0 : 1);
    if (!startedOn.isEmpty())
        QCOMPARE(starts.first().first().toString(), startedOn);
    QVERIFY(!dialog.hasTransferWorker());
    QVERIFY(form.controlsEnabled());
    QCOMPARE(form.progress->value(), 0);
}

void TestFwUpdate::chooseFile()
{
    QTemporaryDir dir;
    const QString first = smallHexFile(dir);
    fwupdate dialog(nullptr);
    dialog.show();
    Form form(dialog);

    struct Seen
    {
        QString title;
        QStringList filters;
    };
    QList<Seen> seen;
    BoxCatcher catcher;
    // Clicks the select button and acts on the file dialog that opens. The inner function returns
    // false while the dialog is not ready, to be called again, and true once it has chosen or
    // cancelled.
    auto chooseOrCancel = [&](bool choose) {
        return catcher.runDialogOf<QFileDialog>(
            [&form] { form.select->click(); },
            [&](QFileDialog &files) {
                // Only the dialog as shown, as a person would see it: acting earlier can be undone by its
                // show.
                if (!files.isVisible())
                    return false;
                if (!choose) {
                    seen.append({files.windowTitle(), files.nameFilters()});
                    files.reject();
                    return true;
                }
                // The selection may not take at the first try. The dialog is noted only after it
                // did, so repeated tries still leave a single entry in the list.
                if (!BoxCatcher::selectFile(files, first))
                    return false;
                seen.append({files.windowTitle(), files.nameFilters()});
                static_cast<QDialog &>(files).accept(); // public in QDialog, protected in QFileDialog
                return true;
            },
            nullptr, 30000);
    };

    QVERIFY(chooseOrCancel(true));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().title, QStringLiteral("Open Firmware File"));
    QCOMPARE(seen.first().filters,
             (QStringList{QStringLiteral("Firmware File (*.hex)"), QStringLiteral("All Files (*.*)")}));
    // Canonical paths, because the file dialog may spell the path differently from QTemporaryDir,
    // for example where the temporary folder is a symbolic link.
    QCOMPARE(QFileInfo(form.file->text()).canonicalFilePath(), QFileInfo(first).canonicalFilePath());

    // A cancelled choice keeps the earlier file.
    const QString before = form.file->text();
    QVERIFY(chooseOrCancel(false));
    QCOMPARE(seen.size(), 2);
    QCOMPARE(form.file->text(), before);
}

void TestFwUpdate::completeTransferTwice()
{
    // Declared before the dialog so that it is destroyed after it: the dialog's worker is gone
    // before the simulated adapter goes away.
    DeviceBench bench;
    SimBootloader *boot = plugWaiting(bench, QStringLiteral("ttyUSB66"));
    QVERIFY(boot);
    QTemporaryDir dir;
    fwupdate dialog(nullptr);
    dialog.show();
    Form form(dialog);
    form.file->setText(smallHexFile(dir));
    QCOMPARE(form.port->currentText(), QStringLiteral("ttyUSB66 - TALVENOR GAS"));

    // Both start with the wrong answer, so they can pass only if the catcher's function really ran
    // while a box was up.
    bool hintShownAtBox = true;
    bool plainPictureAtBox = false;
    // Runs while a box is up; the value it returns is kept as that box's snapshot. The bar has to
    // be read here, since it is back at 0 once the message is closed.
    BoxCatcher catcher([&] {
        hintShownAtBox = !form.hint->isHidden();
        plainPictureAtBox = form.showsPicture(QStringLiteral(":/fwupdate0.png"));
        return form.progress->value();
    });

    // The second round runs in the same dialog with the same device and shows that the first one
    // left nothing behind that blocks or changes another transfer.
    for (int round = 1; round <= 2; ++round) {
        form.flash->click();
        // Checked straight after the click, before the event loop turns, so there is no moment in
        // which a second click could start another transfer.
        QVERIFY(form.controlsDisabled());
        QVERIFY(form.close->isEnabled());
        QVERIFY(dialog.hasTransferWorker());

        // Waiting for the bootloader: the hint and the photograph.
        QTRY_VERIFY_WITH_TIMEOUT(!form.hint->isHidden(), 5000);
        QVERIFY(form.showsPicture(QStringLiteral(":/fwupdate1.png")));
        QCOMPARE(form.progress->value(), 0);
        // The bootloader speaks up only after the hint has appeared; the waiting state could not
        // be looked at if the transfer ran on at once.
        boot->announce();

        QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), round, 15000);
        const BoxCatcher::Box box = catcher.boxes.last();
        QCOMPARE(box.text, doneText);
        QCOMPARE(box.title, messageTitle);
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.parent, &dialog);
        QCOMPARE(box.snapshot, 100); // the bar is full while the message is up
        QVERIFY(!hintShownAtBox);
        QVERIFY(plainPictureAtBox);

        QCOMPARE(form.progress->value(), 0);
        QVERIFY(form.controlsEnabled());
        QVERIFY(!dialog.hasTransferWorker());
        // The simulator's log grows over both rounds: 7 lines after the first, 14 after the
        // second.
        QCOMPARE(boot->receivedLines().size(), 7 * round);
    }
    QCOMPARE(boot->receivedLines().mid(7), boot->receivedLines().mid(0, 7));
    QVERIFY(line::portIsFree(QStringLiteral("ttyUSB66")));
}

// The column "says" holds a part of the message; the test looks for it anywhere in the box text.
void TestFwUpdate::fileCheckedFirst_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");
    QTest::addColumn<bool>("opened"); // the check reads the file

    QTest::newRow("bad checksum in line 2")
        << "checksum" << QStringLiteral("Zeile 2: falsche Prüfsumme") << true;
    QTest::newRow("no end-of-file record") << "cut" << QStringLiteral("Dateiende-Datensatz fehlt") << true;
    QTest::newRow("empty file") << "empty" << QStringLiteral("leer") << true;
    QTest::newRow("text file chosen through All Files") << "text" << QStringLiteral("Zeile 1:") << true;
    QTest::newRow("missing file") << "missing" << QStringLiteral("nicht gefunden") << false;
    QTest::newRow("FIFO") << "fifo" << QStringLiteral("keine gewöhnliche Datei") << false;
    QTest::newRow("200 MB file") << "huge" << QStringLiteral("zu groß") << false;
}

// A file that cannot be flashed must be stopped inside the click, before a worker, a port or the
// device is involved. The bench therefore offers a bootloader that is ready, so nothing but the
// file can be the reason.
void TestFwUpdate::fileCheckedFirst()
{
    QFETCH(QString, kind);
    QFETCH(QString, says);
    QFETCH(bool, opened);

    DeviceBench bench;
    SimBootloader *boot = plugWaiting(bench, QStringLiteral("ttyUSB66"));
    QVERIFY(boot);
    // The device would answer as soon as its port is opened, so a transfer started by mistake
    // would show in its log below.
    boot->setAnnounceWhenOpened(true);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("app.hex"));
    QByteArray content;
    for (const QString &line : smallHexLines())
        content += line.toLatin1() + "\r\n";
    // The data record's bytes add up to 0x37E; the low byte 0x7E and the checksum 0x82 make 0x100,
    // which is right. With 0x28 the sum no longer ends in 00. The text must match the sample's
    // second record exactly, or the replacement does nothing and the file stays valid.
    if (kind == QLatin1String("checksum"))
        content.replace(":100000000C9434000C943E000C943E000C943E0082",
                        ":100000000C9434000C943E000C943E000C943E0028");
    // Takes off the last 13 bytes, the 11 characters of the end record and its CRLF, and leaves
    // the data records whole.
    if (kind == QLatin1String("cut"))
        content.chop(QByteArray(":00000001FF\r\n").size());
    if (kind == QLatin1String("empty"))
        content.clear();
    if (kind == QLatin1String("text"))
        content = "Firmware 1.06 fuer den Veltrana\n";
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("huge")) {
        // resize() gives the file its length without writing 200 MB of content, which keeps the
        // row quick.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(200LL * 1024 * 1024));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(!writeFile(path, content).isEmpty());
    }

    fwupdate dialog(nullptr);
    dialog.show();
    Form form(dialog);
    form.file->setText(path);
    QCOMPARE(form.port->currentText(), QStringLiteral("ttyUSB66 - TALVENOR GAS"));
    form.progress->setValue(42); // untouched when the check stops the click
    QSignalSpy starts(&dialog, &fwupdate::signalStartFirmwareUpdate);
    BoxCatcher catcher;
    // Set up after the file was written and before the click, so that it counts the opens of the
    // check and not those of the preparation.
    OpenWatch watch(dir.path());
    QVERIFY(watch.isValid());

    {
        // Opening the FIFO would wait for a writer for ever; this one lets it go, so that it shows below.
        std::optional<FifoReleaser> releaser;
        // Lives only for the click and only in this row; the block ends it before the opens are
        // counted.
        if (kind == QLatin1String("fifo"))
            releaser.emplace(path);
        form.flash->click();
    }
    // A FIFO or a file too large is refused by what it is, without being read; a file that is read shows
    // that the watch sees the opens.
    QCOMPARE(watch.opensOf(QStringLiteral("app.hex")) > 0, opened);
    QCOMPARE(catcher.boxes.size(), 1);
    const BoxCatcher::Box box = catcher.boxes.first();
    QVERIFY2(box.text.contains(says), qPrintable(box.text));
    QCOMPARE(box.title, messageTitle);
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, &dialog);

    // No worker, no hint, no port: the device never hears of it.
    QCOMPARE(starts.size(), 0);
    QVERIFY(!dialog.hasTransferWorker());
    QVERIFY(form.hint->isHidden());
    QVERIFY(form.controlsEnabled());
    QCOMPARE(form.progress->value(), 42);
    QVERIFY(line::portIsFree(QStringLiteral("ttyUSB66")));
    // Gives a transfer started by mistake time to reach the device or to raise a second box before
    // both are ruled out.
    QTest::qWait(100);
    QVERIFY(boot->receivedLog().isEmpty());
    QVERIFY(!boot->flashReceived());
    QCOMPARE(catcher.boxes.size(), 1);
}

void TestFwUpdate::transferFailures_data()
{
    QTest::addColumn<int>(
        "fault"); // 0 refused line, 1 silent line, 2 file gone after the start, 3 port in use
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("progressAtBox");

    // The bar counts a line before its answer is known. Seven lines make 100 percent, so a refusal
    // of the second stops it at 2 * 100 / 7 = 28, and silence after the first at 100 / 7 = 14.
    QTest::newRow("bootloader refuses line 2")
        << 0 << QStringLiteral("Fehler beim Schreiben der Firmware! Update wird abgebrochen.") << 28;
    QTest::newRow("bootloader silent after line 1")
        << 1 << QStringLiteral("Timeoutfehler beim Schreiben der Firmware! Update wird abgebrochen.") << 14;
    // The file passed the check, then went away while the worker waited for the bootloader.
    QTest::newRow("firmware file gone after the start")
        << 2 << QStringLiteral("Fehler beim Öffnen der Firmware Datei!") << 0;
    QTest::newRow("port in use") << 3 << QStringLiteral("COM-Port. konnte nicht geöffnet werden!") << 0;
}

// Each row fails one transfer and then removes the cause, so it checks both the message and that
// the same dialog can go on to a complete update.
void TestFwUpdate::transferFailures()
{
    QFETCH(int, fault);
    QFETCH(QString, message);
    QFETCH(int, progressAtBox);

    const QString tty = QStringLiteral("ttyUSB67");
    DeviceBench bench;
    SimBootloader *boot = plugWaiting(bench, tty);
    QVERIFY(boot);
    // Shared with the responder, which keeps its own reference; atomic so that the test can switch
    // the fault off while the simulator may be calling it.
    auto faulty = std::make_shared<std::atomic<bool>>(true);
    // 0x06 accepts a line, 0x15 refuses it and an empty list leaves it unanswered. Index 1 is the
    // second line; index % 7 == 0 is the first line of a seven-line transfer.
    boot->setLineResponder([faulty, fault](int index, const QByteArray &) {
        const bool first = index % 7 == 0;
        if (*faulty && fault == 0 && index == 1)
            return QByteArrayList{"\x15"};
        if (*faulty && fault == 1 && first)
            return QByteArrayList();
        return QByteArrayList{QByteArray(1, '\x06')};
    });
    QTemporaryDir dir;
    const QString good = smallHexFile(dir);
    QSerialPort holder;
    // Takes the port before the dialog is built and keeps it until the fault is lifted, so the
    // worker's own open fails.
    if (fault == 3) {
        holder.setPortName(tty);
        QVERIFY(holder.open(QIODevice::ReadWrite));
    }

    fwupdate dialog(nullptr);
    dialog.show();
    Form form(dialog);
    const QString gone = dir.filePath(QStringLiteral("gone.hex"));
    QVERIFY(QFile::copy(good, gone));
    // Fault 2 works on a copy, because the original is needed again for the transfer that has to
    // succeed.
    form.file->setText(fault == 2 ? gone : good);
    BoxCatcher catcher([&] { return form.progress->value(); });

    form.flash->click();
    // Waits for either sign: with the port in use the box comes without the hint, and waiting for
    // the hint alone would time out.
    QTRY_VERIFY_WITH_TIMEOUT(!form.hint->isHidden() || !catcher.boxes.isEmpty(), 5000);
    // The order matters: the hint shows that the check has passed, and the bootloader has not
    // announced itself yet. Removed earlier, the file would fail the check; removed later, it
    // could already have been read.
    if (fault == 2)
        QVERIFY(QFile::remove(gone));
    if (!form.hint->isHidden())
        boot->announce();
    QTRY_VERIFY_WITH_TIMEOUT(!catcher.boxes.isEmpty(), 15000);
    QCOMPARE(catcher.texts(), QStringList{message});
    QCOMPARE(catcher.boxes.first().title, messageTitle);
    QCOMPARE(catcher.boxes.first().icon, QMessageBox::Information);
    QCOMPARE(catcher.boxes.first().snapshot, progressAtBox);
    QCOMPARE(form.progress->value(), 0);
    QVERIFY(form.controlsEnabled());
    QVERIFY(!dialog.hasTransferWorker());
    // How many lines arrived depends on the fault, so the next transfer is measured by the
    // difference of 7.
    const int linesBefore = boot->receivedLines().size();

    // The cause gone, one more Flash runs exactly one new transfer.
    *faulty = false;
    holder.close();
    form.file->setText(good);
    form.flash->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.hint->isHidden(), 5000);
    boot->announce();
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 2, 15000);
    QCOMPARE(catcher.boxes.last().text, doneText);
    QCOMPARE(boot->receivedLines().size(), linesBefore + 7);
    QTest::qWait(200);
    QCOMPARE(catcher.boxes.size(), 2);
    QVERIFY(!dialog.hasTransferWorker());
}

// The times are lower limits, so a slow machine does not fail the test. "Schließen" stops the
// worker before the dialog closes and so takes at least 500 ms; the other two ways just close the
// dialog and leave the port to the worker.
void TestFwUpdate::closeWhileWaiting_data()
{
    QTest::addColumn<int>("how"); // 0 "Schließen", 1 Escape, 2 the window's close button
    QTest::addColumn<int>("minCloseMs");
    QTest::addColumn<bool>("portFreeBeforeDestruction");

    QTest::newRow("Schließen") << 0 << 500 << true;
    QTest::newRow("Escape") << 1 << 0 << false;
    QTest::newRow("window close button") << 2 << 0 << false;
}

void TestFwUpdate::closeWhileWaiting()
{
    QFETCH(int, how);
    QFETCH(int, minCloseMs);
    QFETCH(bool, portFreeBeforeDestruction);

    const QString tty = QStringLiteral("ttyUSB68");
    DeviceBench bench;
    SimBootloader *boot = plugWaiting(bench, tty);
    QVERIFY(boot);
    QTemporaryDir dir;
    BoxCatcher catcher;

    // Held by pointer so that its destruction can be started and timed on its own at the end of
    // the test.
    auto dialog = std::make_unique<fwupdate>(nullptr);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    Form form(*dialog);
    form.file->setText(smallHexFile(dir));
    form.flash->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.hint->isHidden(), 5000);
    // Without this the later checks for a free port would also pass if the worker had never opened
    // it.
    QVERIFY(!line::portIsFree(tty));

    const qint64 closing = timed([&] {
        if (how == 0)
            form.close->click();
        else if (how == 1)
            QTest::keyClick(dialog.get(), Qt::Key_Escape);
        else
            dialog->close();
    });
    QVERIFY(!dialog->isVisible());
    // All three ways must end as a rejection, so a caller cannot tell them apart by the result.
    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    QVERIFY2(closing >= minCloseMs, qPrintable(QString::number(closing)));

    if (portFreeBeforeDestruction) {
        // The port may be given up a little after the dialog has closed, so this waits for it
        // instead of asking once.
        QTRY_VERIFY_WITH_TIMEOUT(line::portIsFree(tty), 30000);
    } else {
        // No stop request: the worker still waits for the bootloader.
        QTest::qWait(300);
        QVERIFY(!line::portIsFree(tty));
    }

    // The dialog's end stops the worker (500 ms) and destroys it (500 ms more); then the port is free.
    const qint64 destroying = timed([&] { dialog.reset(); });
    QVERIFY2(destroying >= 1000, qPrintable(QString::number(destroying)));
    QVERIFY(line::portIsFree(tty));
    // Leaves time for a late result; a worker that was stopped must not report to a dialog that is
    // gone.
    QTest::qWait(200);
    QVERIFY(catcher.boxes.isEmpty());
    QVERIFY(!boot->flashReceived());
}

void TestFwUpdate::unknownStatusChangesNothing()
{
    fwupdate dialog(nullptr);
    dialog.show();
    Form form(dialog);
    BoxCatcher catcher;
    // A known status first, so the bar holds 42. The unknown ones carry 99, and a bar at 99 or 0
    // would show that one of them had been acted on.
    dialog.slotReportResult(FWUPDATE_PROGRESS, 42);
    for (int status : {7, 255, -1})
        dialog.slotReportResult(enum_fwupdate_t(status), 99);
    QCOMPARE(form.progress->value(), 42);
    QVERIFY(form.hint->isHidden());
    QVERIFY(form.controlsEnabled());
    QTest::qWait(50);
    QVERIFY(catcher.boxes.isEmpty());
}

void TestFwUpdate::menuEntry_data()
{
    QTest::addColumn<bool>("connectFirst");
    QTest::newRow("connected main window") << true;
    QTest::newRow("disconnected main window") << false;
}

// The update needs the port for itself, so the menu entry must end a connection before the dialog
// opens and must not restore it afterwards.
void TestFwUpdate::menuEntry()
{
    QFETCH(bool, connectFirst);

    const QString tty = QStringLiteral("ttyUSB69");
    SimDevice::State state;
    state.protocol = 0;
    DeviceBench bench(tty, state);
    QVERIFY(bench.isReady());
    SimDevice &device = *bench.device();

    MainWindow window;
    window.show();
    auto *connectButton = window.findChild<QPushButton *>(QStringLiteral("C_Verbinden"));
    auto *menuAction = window.findChild<QAction *>(QStringLiteral("actionFirmware_Update"));
    QVERIFY(connectButton && menuAction);
    BoxCatcher catcher;
    if (connectFirst) {
        connectButton->click();
        QCOMPARE(connectButton->text(), QStringLiteral("Verbindung trennen"));
        QVERIFY(!line::portIsFree(tty));
    }

    struct Seen
    {
        QString caption;
        bool portFree = false;
        // A value no widget has and which is not dereferenced: the expected null parent can then
        // come only from the dialog itself.
        QWidget *parent = reinterpret_cast<QWidget *>(1);
        QStringList items;
        bool modal = false;
    };
    QList<Seen> seen;
    // Rejected once it has been looked at, as the user closing it at once.
    QVERIFY(catcher.runDialogOf<fwupdate>([menuAction] { menuAction->trigger(); },
                                          [&](fwupdate &dialog) {
                                              Form form(dialog);
                                              // Taken while the dialog is open, which shows that
                                              // the main window had let go of the port by then and
                                              // not just after the dialog closed.
                                              seen.append({connectButton->text(), line::portIsFree(tty),
                                                           dialog.parentWidget(), form.items(),
                                                           dialog.isModal()});
                                              return true;
                                          },
                                          nullptr, 5000));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().caption, QStringLiteral("Verbinden"));
    QVERIFY(seen.first().portFree);
    QCOMPARE(seen.first().parent, static_cast<QWidget *>(nullptr));
    QVERIFY(seen.first().modal);
    QCOMPARE(seen.first().items, QStringList{QStringLiteral("ttyUSB69 - TALVENOR GAS")});

    // Nothing connects again afterwards.
    QCOMPARE(connectButton->text(), QStringLiteral("Verbinden"));
    QVERIFY(line::portIsFree(tty));
    QVERIFY(catcher.boxes.isEmpty());
    // Only the connect of this test spoke to the device.
    QCOMPARE(device.frames().isEmpty(), !connectFirst);
}

// Written out in place of QTEST_MAIN so that Qt draws its own dialogs: chooseFile() finds the
// QFileDialog as a widget and works its controls, which a native dialog would not offer.
int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestFwUpdate test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fwupdate.moc"
