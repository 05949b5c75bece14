#pragma once

#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

class QAbstractButton;
class QDialog;
class QFileDialog;

// The bench's modal driver. Answers every message box that opens while it lives, so that no test hangs on
// one: remembers the box and what the tool looked like while it was up, then presses its OK button. Drives a
// dialog through runDialog(). It looks every 10 ms (or at every event pass, setInterval(0)), also inside the
// boxes' and dialogs' own event loops.
class BoxCatcher : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QWidget *parent = nullptr;
        qint64 atMs = 0;             // since the catcher was made or restarted
        bool waitCursor = false;     // the override cursor was the wait cursor
        bool cursorRestored = false; // no override cursor at all
        int snapshot = 0;            // what the caller's snapshot function returned
        bool mainWindowVisible = false;
        bool refreshEnabled = true; // C_Refresh of the main window
        bool connectEnabled = true; // C_Verbinden of the main window
        QString statusText;         // the main window's status text (the status bar's second label)
        QStringList buttonTexts;    // every button's text, in the box's order
    };

    explicit BoxCatcher(std::function<int()> takeSnapshot = nullptr);
    ~BoxCatcher() override;

    // 0: look at every event pass, e.g. to see what a slot shows between its own processEvents calls. Keep
    // it for the time that needs it: a zero timer keeps the event loop busy.
    void setInterval(int ms) { m_timer.setInterval(ms); }
    // Called at every look while no message box is up.
    void setOnLook(std::function<void()> onLook) { m_lookHook = std::move(onLook); }

    // Forgets the boxes seen so far and starts the clock of Box::atMs again.
    void restart();
    QStringList texts() const;

    // Runs the modal dialog that `open` brings up (it returns when the dialog is closed): `drive` is called
    // at every look with the dialog while it is up and returns true once it is done with it; then, unless
    // `drive` closed it, the dialog's button named `closeButton` is clicked (rejected without one). A dialog
    // still open after `limitMs` is closed the same way, so that a failing step cannot hang the test. Returns
    // whether a dialog was seen and `drive` finished in time. Message boxes over the dialog are answered
    // meanwhile.
    bool runDialog(const std::function<void()> &open, const std::function<bool(QDialog &)> &drive,
                   const char *closeButton, int limitMs);
    template <class Dialog>
    bool runDialogOf(const std::function<void()> &open, const std::function<bool(Dialog &)> &drive,
                     const char *closeButton, int limitMs)
    {
        return runDialog(
            open,
            [&drive](QDialog &dialog) {
                auto *typed = qobject_cast<Dialog *>(&dialog);
                return typed && drive(*typed);
            },
            closeButton, limitMs);
    }

    // For a `drive` of a file dialog: selects `path` and tells whether the dialog's selection is now that
    // file. The dialog's folder model fills in by itself, and a choice may not have settled yet; accepting
    // then would take another file (the dialog's proposal): accept only after true, else look again.
    static bool selectFile(QFileDialog &files, const QString &path);
    // selectFile(), then accepts the dialog; false, the dialog still open, while the choice has not settled.
    static bool acceptFile(QFileDialog &files, const QString &path);

    // Other modal dialogs are left to the test (the firmware dialog is one), unless this is set: then they
    // are rejected, so that a test goes on and fails on what it checks.
    bool rejectOtherDialogs = false;
    // The button that answers a box; without it, or when it returns null, OK is pressed (the box rejected
    // when it has none).
    std::function<QAbstractButton *(QMessageBox &)> answer;
    QList<Box> boxes;

private:
    struct DialogRun
    {
        std::function<bool(QDialog &)> drive;
        const char *closeButton = nullptr;
        int limitMs = 0;
        QElapsedTimer clock;
        bool seen = false;
        bool finished = false;
    };

    void check();
    void record(QMessageBox &box);
    void driveDialog(QDialog &dialog);

    std::function<int()> m_snapshotOf;
    std::function<void()> m_lookHook;
    DialogRun *m_run = nullptr;
    QElapsedTimer m_clock;
    QTimer m_timer;
};
