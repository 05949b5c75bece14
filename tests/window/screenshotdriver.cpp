// Takes the pictures of the user guide from the real window on the simulated Veltrana, driven as a person
// drives it: the main window connected with its settings read, each page of the guided update, the restore
// dialog with a backup chosen, the live view. Not a test; scripts/screenshots.sh runs it on an X server of
// its own at 96 dpi: screenshot_driver <folder>. It fails (exit 1) when a picture could not be taken or the
// tool showed a message box on the way.
#include "applicationsetup.h"
#include "boxcatcher.h"
#include "devicebench.h"
#include "guidedupdatedialog.h"
#include "liveview.h"
#include "mainwindow.h"
#include "plotseries.h"
#include "portchoice.h"
#include "restoredialog.h"
#include "sim/simbootloader.h"
#include "sim/simdevice.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

const QString tty = QStringLiteral("ttyUSB0");

// The demo's device: a W variant on protocol 1 with values worth reading, its meter counting.
SimDevice::State demoDevice()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::W;
    state.version = "1.05W";
    state.protocol = 1;
    state.impulses = 100;
    state.meterReading = 4711.252;
    state.flow = 1.25;
    state.address = 12;
    state.channel = 5;
    state.txPower = 2;
    state.gain = 0;
    return state;
}

template <class T> T *child(QWidget &parent, const char *name)
{
    return parent.findChild<T *>(QString::fromLatin1(name));
}

void clickLater(QWidget &parent, const char *name)
{
    if (auto *button = child<QPushButton>(parent, name))
        QTimer::singleShot(0, button, &QPushButton::click);
}

void runEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The folder the pictures go to; remembers whether any step failed, so that the run ends with exit 1.
class Pictures
{
public:
    explicit Pictures(const QString &folder) : m_folder(folder) {}

    QString folder() const { return m_folder; }
    bool save(QWidget &widget, const QString &name) { return save(widget.grab().toImage(), name); }
    bool save(const QImage &image, const QString &name)
    {
        const QString path = QDir(m_folder).filePath(name);
        if (image.isNull() || !image.save(path)) {
            std::fprintf(stderr, "screenshot_driver: %s could not be written\n", qPrintable(path));
            m_failed = true;
            return false;
        }
        std::printf("%s: %dx%d px\n", qPrintable(name), image.width(), image.height());
        return true;
    }
    void fail(const char *what)
    {
        std::fprintf(stderr, "screenshot_driver: %s\n", what);
        m_failed = true;
    }
    bool failed() const { return m_failed; }

private:
    QString m_folder;
    bool m_failed = false;
};

// The guided update from its device page to its result: each page is kept as it looked last before the
// dialog went on (the transfer page while it asks for the keys), then written as guided-update-<n>.png.
class GuidedPages
{
public:
    explicit GuidedPages(const QString &image) : m_image(image) {}

    bool operator()(GuidedUpdateDialog &dialog)
    {
        if (!dialog.isVisible())
            return false;
        auto *next = child<QPushButton>(dialog, "pushButtonNext");
        switch (m_step) {
        case 0: // the device page, once the device is read
            if (dialog.page() != GuidedUpdateDialog::DevicePage || !next->isVisible() || !next->isEnabled())
                return false;
            keep(dialog);
            clickLater(dialog, "pushButtonNext");
            m_step = 1;
            return false;
        case 1: // the file typed in and checked, as leaving the field does
            if (dialog.page() != GuidedUpdateDialog::FilePage)
                return false;
            {
                auto *file = child<QLineEdit>(dialog, "lineEditFirmwareFile");
                file->setText(m_image);
                emit file->editingFinished();
            }
            m_step = 2;
            return false;
        case 2:
            keep(dialog);
            clickLater(dialog, "pushButtonNext");
            m_step = 3;
            return false;
        default:
            break;
        }
        if (dialog.isRunning()) {
            // The transfer page as it asks for the keys: the moment a person has to act.
            if (dialog.page() == GuidedUpdateDialog::TransferPage) {
                if (m_keysSeen)
                    return false;
                if (child<QLabel>(dialog, "labelHinweis")->isVisible()) {
                    keep(dialog);
                    m_keysSeen = true;
                    return false;
                }
            }
            // A new picture whenever what the page shows has changed: a step's outcome may stand for only a
            // few milliseconds before the next page comes.
            const QString shown = shownOn(dialog);
            if (shown != m_shown || !m_kept.count(dialog.page())) {
                keep(dialog);
                m_shown = shown;
            }
            return false;
        }
        if (dialog.page() != GuidedUpdateDialog::ResultPage)
            return false;
        keep(dialog);
        m_ok = dialog.result().ok;
        return true;
    }

    void write(Pictures &pictures) const
    {
        if (!m_ok)
            pictures.fail("the guided update did not succeed");
        for (int page = GuidedUpdateDialog::DevicePage; page <= GuidedUpdateDialog::ResultPage; ++page) {
            const auto kept = m_kept.find(page);
            if (kept == m_kept.end()) {
                std::fprintf(stderr, "screenshot_driver: page %d of the guided update was not seen\n",
                             page + 1);
                pictures.fail("a page is missing");
                continue;
            }
            pictures.save(kept->second, QStringLiteral("guided-update-%1.png").arg(page + 1));
        }
        if (!m_backupPathSeen)
            std::fprintf(stderr, "screenshot_driver: note: the backup page was not seen with its path\n");
        if (!m_keysSeen)
            std::fprintf(stderr,
                         "screenshot_driver: note: the transfer page was not seen asking for the keys\n");
    }

private:
    void keep(GuidedUpdateDialog &dialog)
    {
        // Laid out for what it shows now (a longer text may need another line), nothing else run.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        m_kept[dialog.page()] = dialog.grab().toImage();
        if (dialog.page() == GuidedUpdateDialog::BackupPage)
            m_backupPathSeen = !child<QLabel>(dialog, "labelBackupPath")->text().isEmpty();
    }

    // The texts, list rows and progress of the page shown now.
    static QString shownOn(GuidedUpdateDialog &dialog)
    {
        QWidget *page = child<QStackedWidget>(dialog, "stackedPages")->currentWidget();
        QString shown = QString::number(dialog.page());
        for (QLabel *label : page->findChildren<QLabel *>()) {
            if (label->isVisible())
                shown += QLatin1Char('|') + label->text();
        }
        for (QListWidget *list : page->findChildren<QListWidget *>())
            shown += QStringLiteral("|%1").arg(list->count());
        for (QProgressBar *bar : page->findChildren<QProgressBar *>())
            shown += QStringLiteral("|%1").arg(bar->value());
        return shown;
    }

    QString m_image;
    int m_step = 0;
    bool m_ok = false;
    bool m_keysSeen = false;
    bool m_backupPathSeen = false;
    QString m_shown;
    std::map<int, QImage> m_kept;
};

// Three hours of telegrams a second before now with ten minutes away in between, ending at the device's
// reading and flow: what the view would have drawn had it been open that long.
void fillHistory(LiveView &view, double readingNow, double flowNow)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const int seconds = 3 * 3600;
    double reading = readingNow;
    std::vector<double> readings(seconds + 1);
    std::vector<double> flow(seconds + 1);
    for (int i = 1; i <= seconds; ++i) {
        flow[i] = std::max(0.0, flowNow + 0.8 * std::sin(i / 1400.0) + 0.05 * std::sin(i / 90.0));
        readings[i] = reading;
        reading -= flow[i] / 3600.0;
    }
    for (int i = seconds; i > 5; --i) {
        if (i > seconds / 3 && i < seconds / 3 + 600) {
            if (i == seconds / 3 + 599) {
                view.readingSeries().appendGap(now - i * 1000LL);
                view.flowSeries().appendGap(now - i * 1000LL);
            }
            continue;
        }
        view.readingSeries().append(now - i * 1000LL, readings[i]);
        view.flowSeries().append(now - i * 1000LL, flow[i]);
    }
}

// The live view through "Extras → Messwerte": the history filled in before its first telegram, the span
// set to three hours, the picture taken once two telegrams of the device came in.
class LiveShot
{
public:
    LiveShot(Pictures &pictures, SimDevice &device) : m_pictures(pictures), m_device(device) {}

    bool operator()(LiveView &view)
    {
        if (!view.isVisible())
            return false;
        if (m_before < 0) {
            if (!view.readingSeries().points().empty()) {
                m_pictures.fail("the live view took a telegram before its history was filled");
                return true;
            }
            fillHistory(view, m_device.state().meterReading, m_device.state().flow);
            child<QComboBox>(view, "comboBoxSpan")->setCurrentIndex(1);
            m_before = int(view.readingSeries().points().size());
            return false;
        }
        if (int(view.readingSeries().points().size()) < m_before + 2)
            return false;
        runEvents(300);
        m_pictures.save(view, QStringLiteral("liveview.png"));
        return true;
    }

private:
    Pictures &m_pictures;
    SimDevice &m_device;
    int m_before = -1;
};

// The restore dialog with the newest backup chosen, before anything is written.
bool restoreShot(Pictures &pictures, RestoreDialog &dialog, int &step)
{
    if (!dialog.isVisible() || dialog.deviceValues().isEmpty())
        return false;
    auto *tree = child<QTreeWidget>(dialog, "treeBackups");
    if (step == 0) {
        if (tree->topLevelItemCount() == 0) {
            pictures.fail("the restore dialog lists no backup");
            return true;
        }
        tree->topLevelItem(0)->setSelected(true);
        step = 1;
        return false;
    }
    if (child<QTableWidget>(dialog, "tableDifferences")->rowCount() == 0) {
        pictures.fail("the restore dialog shows no differences");
        return true;
    }
    pictures.save(dialog, QStringLiteral("restore.png"));
    return true;
}

bool waitFor(const std::function<bool()> &condition, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        runEvents(50);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshot_driver <folder>\n");
        return 2;
    }
    std::unique_ptr<QApplication> app = createApplication(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("veltrana.*.debug=false\nveltrana.*.info=false"));
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "screenshot_driver: %s cannot be made\n", argv[1]);
        return 2;
    }
    Pictures pictures(folder);

    // The adapter as the demo has it (ttyUSB0, FT1234AB); the adapter's latency timer modelled, the
    // bootloader's bytes at line speed so that the transfer takes a moment; a flash drops the settings, so
    // that the guided update writes them back.
    DeviceBench bench;
    if (!bench.plug(Testbed::Adapter(), demoDevice())) {
        std::fprintf(stderr, "screenshot_driver: no fake adapter (run with umockdev's library preloaded)\n");
        return 1;
    }
    Handover &end = *bench.handover(tty);
    const auto deviceSetup = [](SimDevice &device) {
        device.setLatencyModel(true);
        device.setPulseSimulation(true);
    };
    deviceSetup(*bench.device(tty));
    end.setDeviceSetup(deviceSetup);
    end.setBootloaderSetup([](SimBootloader &boot) {
        boot.setLatencyModel(true);
        boot.setWireTiming(true);
    });
    end.setResetsSettingsOnFlash(true);
    bench.follow(tty);

    BoxCatcher catcher;
    MainWindow window;
    window.show();
    auto *connect = child<QPushButton>(window, "C_Verbinden");
    const auto connected = [connect] { return connect->text() == QStringLiteral("Verbindung trennen"); };
    child<QPushButton>(window, "C_Refresh")->click();
    if (!portchoice::choose(child<QComboBox>(window, "C_Port"), tty)) {
        std::fprintf(stderr, "screenshot_driver: %s is not offered\n", qPrintable(tty));
        return 1;
    }
    connect->click();
    if (!waitFor(connected, 30000)) {
        std::fprintf(stderr, "screenshot_driver: the window did not connect\n");
        return 1;
    }
    child<QPushButton>(window, "pushButtonReadSettings")->click();
    // The form's meter reading and address start at their least values; the device's are above them.
    const auto read = [&] {
        return child<QDoubleSpinBox>(window, "doubleSpinBoxBezugZaehlerstand")->value() > 4711.0 &&
               child<QSpinBox>(window, "spinBoxDeviceAddress")->value() == demoDevice().address;
    };
    if (!waitFor(read, 60000))
        pictures.fail("the settings were not read");
    runEvents(300);
    pictures.save(window, QStringLiteral("mainwindow.png"));

    GuidedPages guided(QStringLiteral(VELTRANA_SAMPLE_HEX));
    QAction *guidedEntry = window.findChild<QAction *>(QStringLiteral("actionFirmware_Update_mit_Sicherung"));
    // Every event pass looked at while the update runs: a step's outcome may stand only briefly.
    catcher.setInterval(0);
    if (!catcher.runDialogOf<GuidedUpdateDialog>(
            [guidedEntry] { guidedEntry->trigger(); },
            [&guided](GuidedUpdateDialog &dialog) { return guided(dialog); }, "pushButtonClose", 300000))
        pictures.fail("the guided update did not end");
    catcher.setInterval(10);
    guided.write(pictures);

    // Someone changed the radio settings on site, and the meter reading went back to 0: the backup the
    // update left brings them back.
    SimDevice *device = bench.device(tty);
    if (!device) {
        pictures.fail("the device did not come back after the update");
    } else {
        SimDevice::State changed = device->state();
        changed.meterReading = 0.0;
        changed.address = 3;
        changed.channel = 2;
        device->setState(changed);
        connect->click();
        if (!waitFor(connected, 30000))
            pictures.fail("the window did not connect again");
        int step = 0;
        QAction *restore =
            window.findChild<QAction *>(QStringLiteral("actionEinstellungen_wiederherstellen"));
        if (!catcher.runDialogOf<RestoreDialog>(
                [restore] { restore->trigger(); },
                [&](RestoreDialog &dialog) { return restoreShot(pictures, dialog, step); }, "pushButtonClose",
                120000))
            pictures.fail("the restore dialog was not shown");

        // A device on protocol 2 sends its telegrams by itself; its flow held where the made-up history ends.
        SimDevice::State sending = demoDevice();
        sending.protocol = 2;
        sending.version = device->state().version;
        device->setPulseSimulation(false);
        device->setState(sending);
        LiveShot live(pictures, *device);
        QAction *liveEntry = window.findChild<QAction *>(QStringLiteral("actionMesswerte"));
        if (!catcher.runDialogOf<LiveView>([liveEntry] { liveEntry->trigger(); },
                                           [&live](LiveView &view) { return live(view); }, "pushButtonClose",
                                           120000))
            pictures.fail("the live view took no telegrams");
    }

    for (const BoxCatcher::Box &box : catcher.boxes)
        std::fprintf(stderr, "screenshot_driver: the tool said: %s\n", qPrintable(box.text));
    if (!catcher.boxes.isEmpty())
        pictures.fail("a message box came up");
    if (SimDevice *last = bench.device(tty))
        last->stop();
    return pictures.failed() ? 1 : 0;
}
