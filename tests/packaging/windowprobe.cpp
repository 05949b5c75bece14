// Preloaded into an installed tool, which a test cannot link against: reports on standard error the main
// window when it is shown (title, ports in the port list) and every message box (its text, then closes it so
// the run goes on), and quits shortly after the main window has been shown.
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

namespace {

void report(const char *what, const QString &text)
{
    std::fprintf(stderr, "windowprobe %s: %s\n", what, qPrintable(text));
    std::fflush(stderr);
}

class WindowProbe : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        if (auto *box = qobject_cast<QMessageBox *>(watched)) {
            report("message", box->text());
            QTimer::singleShot(0, box, &QMessageBox::reject);
        } else if (auto *window = qobject_cast<QMainWindow *>(watched)) {
            report("window", window->windowTitle());
            report("icon", window->windowIcon().isNull() ? QStringLiteral("none") : QStringLiteral("set"));
            if (auto *ports = window->findChild<QComboBox *>(QStringLiteral("C_Port"))) {
                for (int i = 0; i < ports->count(); ++i)
                    report("port", ports->itemText(i));
            }
            // Long enough for the first paint and any late message.
            QTimer::singleShot(500, qApp, &QCoreApplication::quit);
        }
        return false;
    }
};

void installProbe()
{
    // The launcher that starts the tool is preloaded too; it has no widgets to watch.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    static WindowProbe probe;
    qApp->installEventFilter(&probe);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
