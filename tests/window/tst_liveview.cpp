// The live view ("Messwerte") on the device bench, with the simulator on protocol 2: from the menu it takes
// the port from the main window and shows the simulator's telegrams, values and plots; it records the same
// CSV records the monitor's log writer makes; it follows its adapter through an unplug to another port with a
// gap in the plot and the log; a device on another protocol is named and switched to protocol 2 only when the
// user asks for it. tty names: ttyUSB360-369.
#include "liveview.h"
#include "meterplot.h"

#include "boxcatcher.h"
#include "devicebench.h"
#include "platformnoise.h"
#include "scopedenv.h"
#include "serialtalk.h"
#include "toolwindow.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace {

// Longer than the simulator's gap between two telegrams (4-5 s) plus an identify on three line settings.
constexpr int telegramWaitMs = 20000;

SimDevice::State onProtocol(int protocol)
{
    SimDevice::State state;
    state.protocol = protocol;
    state.meterReading = 321.125;
    state.flow = 1.5;
    return state;
}

QByteArray telegram(const char *reading, const char *flow)
{
    return QByteArray("/TNV5Veltrana\r\n\r\n3.0.0(") + reading + "*m3)\r\n1.7.0(" + flow + "*m3/h)\r\n!\r\n";
}

QString serialOf(const QString &tty)
{
    return DeviceBench::adapterNamed(tty).serial;
}

template <class T> T *part(QWidget &view, const char *name)
{
    return view.findChild<T *>(QLatin1String(name));
}

QString status(QWidget &view)
{
    return part<QLabel>(view, "labelStatus")->text();
}

QString shown(QWidget &view, const char *field)
{
    return part<QLineEdit>(view, field)->text();
}

// The values of the series that are not gaps, and the number of gaps.
QList<double> valuesOf(const PlotSeries &series, int *gaps = nullptr)
{
    QList<double> values;
    int gapCount = 0;
    for (const PlotSeries::Point &point : series.points()) {
        if (std::isnan(point.value))
            ++gapCount;
        else
            values << point.value;
    }
    if (gaps)
        *gaps = gapCount;
    return values;
}

// Pixels of the curve's colour in the plot as drawn.
int curvePixels(MeterPlot &plot)
{
    const QImage image = plot.grab().toImage();
    const QRgb curve = plot.palette().color(QPalette::Highlight).rgb();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            count += (image.pixel(x, y) & 0xffffff) == (curve & 0xffffff);
    }
    return count;
}

// The plot's text for a screen reader, through the accessibility interface itself.
QString spoken(QWidget *widget, QAccessible::Text kind)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(kind) : QString();
}

// A moment in the monitor's form, made by the C library rather than by Qt: local time with milliseconds and
// the offset written out ("+01:00", "Z" for none).
QString libcStamp(qint64 msSinceEpoch)
{
    const time_t seconds = time_t(msSinceEpoch / 1000);
    tm local = {};
    if (!localtime_r(&seconds, &local))
        return QString();
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    const QString zone = offset == 0
                             ? QStringLiteral("Z")
                             : QString::asprintf("%c%02ld:%02ld", offset < 0 ? '-' : '+',
                                                 std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
    return QString::asprintf("%s.%03d", text, int(msSinceEpoch % 1000)) + zone;
}

QStringList csvLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

} // namespace

class TestLiveView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!line::spyLoaded())
            QSKIP("run through CTest: needs the line-setting spy, which tells the device the tool's setting");
        dropPlatformNoise();
    }

    void fromTheMenu();
    void recordsTheMonitorsCsv();
    void followsAnUnplug();
    void keyboardAndScreenReader();
    void otherProtocol_data();
    void otherProtocol();
};

// The menu entry disconnects the main window and hands the port to the view, which shows the simulator's own
// telegram, then those pushed with chosen values, in large type and in both plots, and gives the port back.
void TestLiveView::fromTheMenu()
{
    const QString tty = QStringLiteral("ttyUSB360");
    DeviceBench bench(tty, onProtocol(2));
    QVERIFY(bench.isReady());
    ToolWindow w;
    QVERIFY(w.complete());
    QVERIFY(w.choose(tty));
    BoxCatcher catcher;
    w.click(catcher);
    QVERIFY(w.connected());
    auto *menuEntry = w.window.findChild<QAction *>(QStringLiteral("actionMesswerte"));
    QVERIFY(menuEntry);
    QCOMPARE(menuEntry->text(), QStringLiteral("Messwerte"));

    bool disconnectedMeanwhile = false;
    int step = 0;
    QStringList readings;
    QDateTime pushedAt, shownAt;
    QString time, device, flow, plotName, plotValue;
    QList<double> readingValues, flowValues;
    int pixels = 0;
    const bool driven = catcher.runDialogOf<LiveView>(
        [menuEntry] { menuEntry->trigger(); },
        [&](LiveView &view) {
            const QString reading = shown(view, "lineEditZaehlerstand");
            if (readings.isEmpty() || readings.last() != reading)
                readings << reading;
            switch (step) {
            case 0: // the simulator's own telegram
                if (reading != QStringLiteral("321,1250 m³"))
                    return false;
                disconnectedMeanwhile = !w.connected() && w.connect->text() == QStringLiteral("Verbinden");
                bench.device(tty)->setSilent(true);
                pushedAt = QDateTime::currentDateTime();
                bench.device(tty)->sendRaw(telegram("0000012.3456", "0001.230"));
                bench.device(tty)->sendRaw(telegram("0000012.5000", "0000.750"));
                step = 1;
                return false;
            case 1:
                if (reading != QStringLiteral("12,5000 m³"))
                    return false;
                shownAt = QDateTime::currentDateTime();
                time = shown(view, "lineEditTelegramTime");
                device = shown(view, "lineEditDevice");
                flow = shown(view, "lineEditDurchfluss");
                readingValues = valuesOf(view.readingSeries());
                flowValues = valuesOf(view.flowSeries());
                auto *plot = part<MeterPlot>(view, "plotZaehlerstand");
                pixels = curvePixels(*plot);
                plotName = spoken(plot, QAccessible::Name);
                plotValue = spoken(plot, QAccessible::Value);
                return true;
            }
            return false;
        },
        "pushButtonClose", 3 * telegramWaitMs);
    QVERIFY2(driven, qPrintable(readings.join(QStringLiteral(" | "))));
    QVERIFY(disconnectedMeanwhile);
    QCOMPARE(flow, QStringLiteral("0,750 m³/h"));
    QCOMPARE(readingValues, (QList<double>{321.125, 12.3456, 12.5}));
    QCOMPARE(flowValues, (QList<double>{1.5, 1.23, 0.75}));
    QVERIFY2(device.startsWith(QStringLiteral("TNV5Veltrana, Firmware ")), qPrintable(device));
    QVERIFY2(device.endsWith(QStringLiteral(", Adapter FT000360 an ttyUSB360")), qPrintable(device));
    const QDateTime received =
        QLocale(QLocale::German, QLocale::Germany).toDateTime(time, QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    // The time the telegram came, to the second: after it was pushed, before the view was seen showing it.
    const QDateTime pushedSecond = pushedAt.addMSecs(-pushedAt.time().msec());
    QVERIFY2(received.isValid() && received >= pushedSecond && received <= shownAt, qPrintable(time));
    QVERIFY2(pixels > 20, "the curve is drawn");
    QCOMPARE(plotName, QStringLiteral("Verlauf Zählerstand"));
    QCOMPARE(plotValue, QStringLiteral("12,5000 m³; Bereich 12,3456 bis 321,1250 m³ in der letzten Stunde"));
    // The view has let go of the port, and the main window stays disconnected.
    QVERIFY(line::portIsFree(tty));
    QVERIFY(!w.connected());
    QVERIFY(catcher.boxes.isEmpty());
}

// "Aufzeichnen…" writes the monitor's CSV: the header once, a record per value with the adapter's serial, the
// port, the telegram's identification; nothing after "Aufzeichnung beenden".
void TestLiveView::recordsTheMonitorsCsv()
{
    // A zone with an offset, so that the stamps must write one out.
    const ScopedEnv zone("TZ", "Europe/Berlin");
    const QString tty = QStringLiteral("ttyUSB361");
    DeviceBench bench(tty, onProtocol(2));
    QVERIFY(bench.isReady());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("werte.csv"));
    LiveView view(tty, serialOf(tty));
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(status(view).startsWith(QStringLiteral("Warte auf Telegramme")), telegramWaitMs);
    bench.device(tty)->setSilent(true);

    auto *record = part<QPushButton>(view, "pushButtonRecord");
    QCOMPARE(record->text(), QStringLiteral("Aufzeichnen…"));
    BoxCatcher catcher;
    QStringList filters;
    // `vanishing`: the chosen file's folder goes before the choice is confirmed (a stick pulled out).
    const auto chooseFile = [&](const QString &chosen, bool vanishing) {
        return catcher.runDialogOf<QFileDialog>(
            [record] { record->click(); },
            [&](QFileDialog &files) {
                if (!files.isVisible())
                    return false;
                filters = files.nameFilters();
                if (!BoxCatcher::selectFile(files, chosen))
                    return false;
                if (vanishing)
                    QFileInfo(chosen).dir().removeRecursively();
                static_cast<QDialog &>(files).accept(); // public in QDialog, protected in QFileDialog
                return true;
            },
            nullptr, 30000);
    };
    // A file that cannot be written: said at once, and nothing is recorded.
    const QString gone = dir.filePath(QStringLiteral("stick/werte.csv"));
    QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("stick"))));
    QVERIFY(chooseFile(gone, true));
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.first().icon, QMessageBox::Critical);
    QVERIFY2(catcher.boxes.first().text.startsWith(
                 QStringLiteral("Protokolldatei %1 lässt sich nicht schreiben: ").arg(gone)),
             qPrintable(catcher.boxes.first().text));
    QCOMPARE(record->text(), QStringLiteral("Aufzeichnen…"));

    const qint64 recordingFrom = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(chooseFile(path, false));
    QCOMPARE(filters, QStringList{QStringLiteral("CSV-Dateien (*.csv)")});
    QCOMPARE(record->text(), QStringLiteral("Aufzeichnung beenden"));

    bench.device(tty)->sendRaw(telegram("0000100.0001", "0002.500"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(view, "lineEditZaehlerstand"), QStringLiteral("100,0001 m³"), 5000);
    // A value with a comma is quoted as the monitor's writer does it.
    bench.device(tty)->sendRaw(
        QByteArray("/TN,\"Test\"\r\n\r\n3.0.0(0000100.0002*m3)\r\n1.7.0(0002.600*m3/h)\r\n!\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(view, "lineEditZaehlerstand"), QStringLiteral("100,0002 m³"), 5000);
    record->click();
    const qint64 recordingTo = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(record->text(), QStringLiteral("Aufzeichnen…"));
    bench.device(tty)->sendRaw(telegram("0000100.0003", "0002.700"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(view, "lineEditZaehlerstand"), QStringLiteral("100,0003 m³"), 5000);

    const QStringList lines = csvLines(path);
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0), QStringLiteral("time,serial,port,identification,code,value,unit"));
    const QStringList expected = {
        QStringLiteral(",FT000361,ttyUSB361,TNV5Veltrana,3.0.0,0000100.0001,m3"),
        QStringLiteral(",FT000361,ttyUSB361,TNV5Veltrana,1.7.0,0002.500,m3/h"),
        QStringLiteral(",FT000361,ttyUSB361,\"TN,\"\"Test\"\"\",3.0.0,0000100.0002,m3"),
        QStringLiteral(",FT000361,ttyUSB361,\"TN,\"\"Test\"\"\",1.7.0,0002.600,m3/h")};
    for (int i = 0; i < expected.size(); ++i) {
        const QString &line = lines.at(i + 1);
        const int comma = line.indexOf(QLatin1Char(','));
        QCOMPARE(line.mid(comma), expected.at(i));
        // The monitor's time stamp: the moment the value came, in local time with milliseconds and its
        // offset.
        const QDateTime stamp = QDateTime::fromString(line.left(comma), Qt::ISODateWithMs);
        QVERIFY2(stamp.isValid(), qPrintable(line));
        const qint64 at = stamp.toMSecsSinceEpoch();
        QVERIFY2(at >= recordingFrom && at <= recordingTo, qPrintable(line));
        QCOMPARE(line.left(comma), libcStamp(at));
    }
}

// Pulled, then back under another port name: the view says so, listens there, the plots have a gap, and the
// log holds the monitor's gap record between the values from before and after.
void TestLiveView::followsAnUnplug()
{
    const QString tty = QStringLiteral("ttyUSB362");
    const QString other = QStringLiteral("ttyUSB363");
    DeviceBench bench;
    QVERIFY(bench.plug(tty, onProtocol(2)));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("folge.csv"));
    LiveView view(tty, serialOf(tty));
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(status(view).startsWith(QStringLiteral("Warte auf Telegramme")), telegramWaitMs);
    BoxCatcher catcher;
    auto *record = part<QPushButton>(view, "pushButtonRecord");
    QVERIFY(catcher.runDialogOf<QFileDialog>(
        [record] { record->click(); },
        [&](QFileDialog &files) { return files.isVisible() && BoxCatcher::acceptFile(files, path); }, nullptr,
        30000));
    bench.device(tty)->setSilent(true);
    bench.device(tty)->sendRaw(telegram("0000050.0000", "0001.000"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(view, "lineEditZaehlerstand"), QStringLiteral("50,0000 m³"), 5000);

    QVERIFY(bench.unplug(tty));
    QTRY_VERIFY_WITH_TIMEOUT(status(view).startsWith(QStringLiteral("Adapter FT000362 getrennt um ")), 10000);
    QVERIFY2(status(view).endsWith(QStringLiteral("; warte auf ihn.")), qPrintable(status(view)));
    Testbed::Adapter back = DeviceBench::adapterNamed(other);
    back.serial = serialOf(tty);
    SimDevice::State silent = onProtocol(2);
    QVERIFY(bench.plug(back, silent));
    QTRY_VERIFY_WITH_TIMEOUT(status(view).startsWith(QStringLiteral("Adapter FT000362 wieder da um ")),
                             10000);
    QVERIFY2(status(view).endsWith(QStringLiteral("(vorher ttyUSB362), an ttyUSB363.")),
             qPrintable(status(view)));
    QCOMPARE(view.currentPort(), other);
    bench.device(other)->setSilent(true);
    bench.device(other)->sendRaw(telegram("0000051.0000", "0001.100"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(view, "lineEditZaehlerstand"), QStringLiteral("51,0000 m³"), 5000);
    QVERIFY2(shown(view, "lineEditDevice").endsWith(QStringLiteral("Adapter FT000362 an ttyUSB363")),
             qPrintable(shown(view, "lineEditDevice")));

    int gaps = 0;
    QCOMPARE(valuesOf(view.readingSeries(), &gaps), (QList<double>{50.0, 51.0}));
    QCOMPARE(gaps, 1);
    // Drawn a millisecond a column, the two values are apart by the gap: the later column is not joined.
    const qint64 from = view.readingSeries().points().front().ms;
    const qint64 to = view.readingSeries().points().back().ms + 1;
    const QVector<PlotSeries::Column> columns = view.readingSeries().columns(from, to, int(to - from));
    QList<bool> joins;
    for (const PlotSeries::Column &column : columns) {
        if (column.count > 0)
            joins << !column.gapBefore;
    }
    QCOMPARE(joins, (QList<bool>{true, false}));

    const QStringList lines = csvLines(path);
    QCOMPARE(lines.size(), 1 + 2 + 1 + 2);
    const QStringList gap = lines.at(3).split(QLatin1Char(','));
    QCOMPARE(gap.mid(1, 4),
             (QStringList{QStringLiteral("FT000362"), other, QString(), QStringLiteral("gap")}));
    const QDateTime went = QDateTime::fromString(gap.at(5), Qt::ISODateWithMs);
    const QDateTime cameBack = QDateTime::fromString(gap.at(0), Qt::ISODateWithMs);
    QVERIFY2(went.isValid() && cameBack.isValid() && went < cameBack, qPrintable(lines.at(3)));
    QVERIFY(lines.at(2).contains(QStringLiteral(",ttyUSB362,")));
    QVERIFY(lines.at(4).contains(QStringLiteral(",ttyUSB363,")));
}

// Every control Tab reaches has a name of its own for a screen reader, Tab goes top to bottom and left to
// right, and the plots say their last value and range.
void TestLiveView::keyboardAndScreenReader()
{
    const QString tty = QStringLiteral("ttyUSB366");
    DeviceBench bench(tty, onProtocol(1)); // so that the switch is offered, and reachable too
    QVERIFY(bench.isReady());
    LiveView view(tty, serialOf(tty));
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>(view, "pushButtonProtocol")->isVisible(), telegramWaitMs);
    QStringList names;
    QSet<QString> heard;
    QPoint previous(-1, -1);
    QWidget *widget = &view;
    for (int i = 0; i < 100; ++i) {
        widget = widget->nextInFocusChain();
        if (widget == &view)
            break;
        if (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisible() || !widget->isEnabled())
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(face);
        const QString name = face->text(QAccessible::Name);
        names << name;
        QVERIFY2(!name.isEmpty(), widget->objectName().toUtf8().constData());
        const QString sound = QString::number(int(face->role())) + QLatin1Char('/') + name;
        QVERIFY2(!heard.contains(sound), qPrintable(name));
        heard.insert(sound);
        // Reading order: a control further down, or on the same line further right.
        const QPoint at = widget->mapTo(&view, QPoint(0, widget->height() / 2));
        QVERIFY2(at.y() > previous.y() + 2 || (std::abs(at.y() - previous.y()) <= 2 && at.x() > previous.x()),
                 qPrintable(name));
        previous = at;
    }
    QCOMPARE(names, (QStringList{QStringLiteral("Zählerstand:"), QStringLiteral("Durchfluss:"),
                                 QStringLiteral("Letztes Telegramm:"), QStringLiteral("Gerät:"),
                                 QStringLiteral("Auf Protokoll 2 umstellen"), QStringLiteral("1 Stunde"),
                                 QStringLiteral("Verlauf Zählerstand"), QStringLiteral("Verlauf Durchfluss"),
                                 QStringLiteral("Aufzeichnen…"), QStringLiteral("Schließen")}));
    auto *flow = part<MeterPlot>(view, "plotDurchfluss");
    QCOMPARE(QAccessible::queryAccessibleInterface(flow)->role(), QAccessible::Chart);
    QCOMPARE(spoken(flow, QAccessible::Description), QStringLiteral("noch keine Werte"));
}

// A device on protocol 0 or 1 sends no telegrams: the view names its protocol and leaves the device alone
// until the user presses the switch, which writes protocol 2 as the Set button does, with its messages; then
// the telegrams come. A refused switch leaves the device and the offer as they were.
void TestLiveView::otherProtocol_data()
{
    QTest::addColumn<QString>("tty");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("message");
    QTest::newRow("protocol 1, switched") << QStringLiteral("ttyUSB364") << 1 << false
                                          << QStringLiteral("Einstellung wurde erfolgreich gesetzt.");
    QTest::newRow("protocol 0, refused")
        << QStringLiteral("ttyUSB365") << 0 << true
        << QStringLiteral("Wert konnte nicht gesetzt werden! VALUE_NOT_VALID");
}

void TestLiveView::otherProtocol()
{
    QFETCH(QString, tty);
    QFETCH(int, protocol);
    QFETCH(bool, refused);
    QFETCH(QString, message);
    DeviceBench bench(tty, onProtocol(protocol));
    QVERIFY(bench.isReady());
    if (refused) {
        bench.device(tty)->setResponder([](const QByteArray &frame) -> std::optional<QByteArray> {
            if (frame.startsWith("/?!SET"))
                return QByteArray("VALUE_NOT_VALID\r\n");
            return std::nullopt;
        });
    }
    LiveView view(tty, serialOf(tty));
    view.show();
    auto *button = part<QPushButton>(view, "pushButtonProtocol");
    const QString offer =
        QStringLiteral("Das Gerät sendet keine Telegramme: Protokoll %1 eingestellt").arg(protocol);
    QTRY_COMPARE_WITH_TIMEOUT(status(view), offer, telegramWaitMs);
    QVERIFY(button->isVisible());
    QCOMPARE(button->text(), QStringLiteral("Auf Protokoll 2 umstellen"));
    // Nothing is written without the user's word.
    QTest::qWait(500);
    QCOMPARE(bench.device(tty)->state().protocol, protocol);
    for (const QByteArray &frame : bench.device(tty)->frames())
        QVERIFY2(!frame.startsWith("/?!SET"), frame.constData());

    BoxCatcher catcher;
    button->click();
    QCOMPARE(catcher.texts(), QStringList{message});
    QCOMPARE(catcher.boxes.first().icon, refused ? QMessageBox::Critical : QMessageBox::Information);
    QCOMPARE(catcher.boxes.first().title, QStringLiteral("Veltrana Configtool"));
    QVERIFY(bench.device(tty)->frames().contains("/?!SETMETERPROTOCOL!2"));
    if (refused) {
        QCOMPARE(bench.device(tty)->state().protocol, protocol);
        QVERIFY(button->isVisible() && button->isEnabled());
        QCOMPARE(status(view), offer);
        QVERIFY(!line::portIsFree(tty)); // held for another try
        return;
    }
    QCOMPARE(bench.device(tty)->state().protocol, 2);
    QVERIFY(!button->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(shown(view, "lineEditZaehlerstand"), QStringLiteral("321,1250 m³"),
                              telegramWaitMs);
}

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestLiveView test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_liveview.moc"
