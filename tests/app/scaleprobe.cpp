// Preloaded into the tool under an X server: once the main window is shown and laid out, reports on standard
// output its device pixel ratio, its size in device pixels and every label or button that is narrower or
// lower than its text needs, then quits the tool.
#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>

namespace {

void report(const char *what, const QString &text)
{
    std::printf("scaleprobe %s: %s\n", what, qPrintable(text));
    std::fflush(stdout);
}

void measure(QMainWindow *window)
{
    const qreal ratio = window->devicePixelRatioF();
    report("ratio", QString::number(ratio));
    report("size", QStringLiteral("%1x%2").arg(qRound(window->width() * ratio)).arg(qRound(window->height() * ratio)));
    QList<QWidget *> texts;
    for (auto *label : window->findChildren<QLabel *>()) {
        if (!label->text().isEmpty())
            texts << label;
    }
    for (auto *button : window->findChildren<QAbstractButton *>()) {
        if (!button->text().isEmpty())
            texts << button;
    }
    for (QWidget *widget : texts) {
        if (!widget->isVisible())
            continue;
        const QSize needed = widget->minimumSizeHint();
        if (widget->width() < needed.width() || widget->height() < needed.height()) {
            report("cut", QStringLiteral("%1 %2x%3 < %4x%5")
                              .arg(widget->objectName())
                              .arg(widget->width())
                              .arg(widget->height())
                              .arg(needed.width())
                              .arg(needed.height()));
        }
    }
    QCoreApplication::quit();
}

class ScaleProbe : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *window = qobject_cast<QMainWindow *>(watched))
                QTimer::singleShot(300, window, [window] { measure(window); });
        }
        return false;
    }
};

void installProbe()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    static ScaleProbe probe;
    qApp->installEventFilter(&probe);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
