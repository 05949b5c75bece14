#pragma once

#include "guidedupdatedialog.h"
#include "mainwindow.h"
#include "boxcatcher.h"
#include "devicebench.h"
#include "hexrecord.h"
#include "platformnoise.h"
#include "portchoice.h"
#include "scopedenv.h"
#include "serialtalk.h"
#include "flashjob/flashjournal.h"
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

// The guided update driven as a person drives it, for the window tests that run it.
namespace guidedtest {

// A basic device set up on site (four readout rows: quick), every setting away from the factory values.
inline SimDevice::State onSite()
{
    SimDevice::State state;
    state.variant = SimDevice::Variant::Basic;
    state.version = "1.05";
    state.protocol = 0;
    state.impulses = 200;
    state.meterReading = 4711.252;
    return state;
}

inline bool sameSettings(const SimDevice::State &a, const SimDevice::State &b)
{
    return a.protocol == b.protocol && a.impulses == b.impulses &&
           qFuzzyCompare(a.meterReading + 1, b.meterReading + 1) && a.address == b.address &&
           a.channel == b.channel && a.txPower == b.txPower && a.gain == b.gain;
}

inline QString describe(const SimDevice::State &s)
{
    return QStringLiteral("%1 protocol %2 impulses %3 meter %4")
        .arg(QString::fromLatin1(s.version))
        .arg(s.protocol)
        .arg(s.impulses)
        .arg(s.meterReading, 0, 'f', 4);
}

// A small image (a few dozen lines) that names its version the way the firmware does.
inline QString imageFile(const QTemporaryDir &dir, const QByteArray &version)
{
    QByteArray content = hexRecord(0, QByteArray::fromHex("0000"), 4) + "\r\n";
    QByteArray body = "Veltrana firmware " + version + '\0';
    body = body.leftJustified(24 * 16, '\xA5');
    for (int at = 0; at < body.size(); at += 16)
        content += hexRecord(quint16(0x100 + at), body.mid(at, 16)) + "\r\n";
    content += hexRecord(0, QByteArray(), 1) + "\r\n";
    const QString path = dir.filePath(QStringLiteral("fw-%1.hex").arg(QString::fromLatin1(version)));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// XDG_DATA_HOME, where the window keeps its backups and journal, for one test.
class DataHome
{
public:
    DataHome() : m_env("XDG_DATA_HOME", QFile::encodeName(m_dir.path())) {}
    QString backups() const { return m_dir.filePath(QStringLiteral("veltrana-configtool/backups")); }
    QStringList backupFiles() const
    {
        return QDir(backups()).entryList({QStringLiteral("*.json")}, QDir::Files);
    }

private:
    QTemporaryDir m_dir;
    ScopedEnv m_env; // after m_dir: the variable goes back before the folder goes
};

template <class T> inline T *child(QWidget &parent, const char *name)
{
    return parent.findChild<T *>(QString::fromLatin1(name));
}

// Clicks from the event loop, not from inside the catcher's look: the slot may run event passes itself.
inline void clickLater(QWidget &parent, const char *name)
{
    if (auto *button = child<QPushButton>(parent, name))
        QTimer::singleShot(0, button, &QPushButton::click);
}

// What the dialog showed when its job ended.
struct Outcome
{
    bool ended = false;
    FlashResult result;
    QString resultText;
    QString details;
    QString backupPath;
    QStringList changes;
    bool waitLongerOffered = false;
    bool sawKeysHint = false; // the hint to hold the keys was shown at some time during the run
    int maxProgress = 0;      // the highest value the progress bar took (lines sent)
    int progressMaximum = 0;  // the bar's maximum then (the image's lines)
};

// Records what a dialog showed while it ran from the widgets' own signals and events, so that nothing shown
// only between two looks is missed.
class RunRecorder : public QObject
{
public:
    RunRecorder(GuidedUpdateDialog &dialog, Outcome &outcome) : QObject(&dialog), m_outcome(outcome)
    {
        m_hint = dialog.findChild<QLabel *>(QStringLiteral("labelHinweis"));
        if (m_hint)
            m_hint->installEventFilter(this);
        if (auto *bar = dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"))) {
            QObject::connect(bar, &QProgressBar::valueChanged, this, [this, bar](int value) {
                if (value > m_outcome.maxProgress) {
                    m_outcome.maxProgress = value;
                    m_outcome.progressMaximum = bar->maximum();
                }
            });
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_hint && event->type() == QEvent::Show)
            m_outcome.sawKeysHint = true;
        return false;
    }

private:
    Outcome &m_outcome;
    QLabel *m_hint = nullptr;
};

// One guided update as a person does it: the device page read, the file chosen (its version fills the
// expected one unless `expected` replaces it), started; `duringRun` is called at each look while it runs.
// The dialog is left open on its result page when `keepOpen` returns true there (for "Weiter warten").
class GuidedRun
{
public:
    GuidedRun(QString image, QString expected = QString())
        : m_image(std::move(image)), m_expected(std::move(expected))
    {
    }
    ~GuidedRun() { delete m_recorder; }
    GuidedRun(const GuidedRun &) = delete;
    GuidedRun &operator=(const GuidedRun &) = delete;
    std::function<void(GuidedUpdateDialog &)> setUp;
    std::function<void(GuidedUpdateDialog &)> duringRun;
    std::function<bool(GuidedUpdateDialog &, const Outcome &)> onResult; // true: done with the dialog

    bool operator()(GuidedUpdateDialog &dialog)
    {
        if (!dialog.isVisible())
            return false;
        if (!m_setUp) {
            m_setUp = true;
            m_recorder = new RunRecorder(dialog, m_outcome);
            if (setUp)
                setUp(dialog);
        }
        auto *next = child<QPushButton>(dialog, "pushButtonNext");
        switch (m_step) {
        case 0: // the device page reads the device once it is up
            if (dialog.page() == GuidedUpdateDialog::DevicePage && next->isVisible() && next->isEnabled()) {
                clickLater(dialog, "pushButtonNext");
                m_step = 1;
            }
            return false;
        case 1:
            if (dialog.page() != GuidedUpdateDialog::FilePage)
                return false;
            child<QLineEdit>(dialog, "lineEditFirmwareFile")->setText(m_image);
            if (!m_expected.isNull())
                child<QLineEdit>(dialog, "lineEditExpectedVersion")->setText(m_expected);
            clickLater(dialog, "pushButtonNext");
            m_step = 2;
            return false;
        default:
            break;
        }
        if (dialog.isRunning()) {
            if (duringRun)
                duringRun(dialog);
            return false;
        }
        if (dialog.page() != GuidedUpdateDialog::ResultPage)
            return false;
        m_outcome.ended = true;
        m_outcome.result = dialog.result();
        m_outcome.resultText = child<QLabel>(dialog, "labelResult")->text();
        m_outcome.details = child<QLabel>(dialog, "labelResultDetails")->text();
        m_outcome.backupPath = child<QLabel>(dialog, "labelBackupPath")->text();
        m_outcome.waitLongerOffered = child<QPushButton>(dialog, "pushButtonWaitLonger")->isVisible();
        m_outcome.changes.clear();
        auto *changes = child<QListWidget>(dialog, "listChanges");
        for (int i = 0; i < changes->count(); ++i)
            m_outcome.changes << changes->item(i)->text();
        return !onResult || onResult(dialog, m_outcome);
    }

    const Outcome &outcome() const { return m_outcome; }

private:
    QString m_image;
    QString m_expected;
    bool m_setUp = false;
    int m_step = 0;
    Outcome m_outcome;
    QPointer<RunRecorder> m_recorder; // goes with the dialog
};

// The main window with the bench's adapter chosen; the guided update opened from its menu.
struct WindowRig
{
    explicit WindowRig(const QString &tty) : tty(tty)
    {
        window.show();
        child<QPushButton>(window, "C_Refresh")->click();
        chosen = portchoice::choose(child<QComboBox>(window, "C_Port"), tty);
    }
    bool run(BoxCatcher &catcher, GuidedRun &run, int limitMs = 90000)
    {
        QAction *entry = window.findChild<QAction *>(QStringLiteral("actionFirmware_Update_mit_Sicherung"));
        return entry &&
               catcher.runDialogOf<GuidedUpdateDialog>(
                   [entry] { entry->trigger(); }, [&run](GuidedUpdateDialog &dialog) { return run(dialog); },
                   "pushButtonClose", limitMs);
    }
    QString tty;
    MainWindow window;
    bool chosen = false;
};

} // namespace guidedtest
