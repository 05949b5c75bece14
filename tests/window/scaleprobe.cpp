// Preloaded into the tool under an X server: once the main window is shown and laid out, reports on standard
// output its device pixel ratio, its size in device pixels and every label or button that is narrower or
// lower than its text needs; then opens the firmware dialog from the menu, reports the device pixel ratio of
// its picture and quits the tool.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QStyle>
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
    report(
        "size",
        QStringLiteral("%1x%2").arg(qRound(window->width() * ratio)).arg(qRound(window->height() * ratio)));
    QList<QPair<QWidget *, QSize>> texts;
    for (auto *label : window->findChildren<QLabel *>()) {
        // A label's smallest size is its text's.
        if (!label->text().isEmpty())
            texts << qMakePair(static_cast<QWidget *>(label), label->minimumSizeHint());
    }
    for (auto *button : window->findChildren<QAbstractButton *>()) {
        if (button->text().isEmpty())
            continue;
        // The text and icon with the style's margins, without the style's wish for a wider button.
        const QStyle *style = button->style();
        const int margins = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                            2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
        const QFontMetrics metrics = button->fontMetrics();
        QSize needed(metrics.horizontalAdvance(button->text()), metrics.height());
        if (!button->icon().isNull())
            needed.rwidth() += button->iconSize().width() + 4;
        texts << qMakePair(static_cast<QWidget *>(button), needed + QSize(margins, margins));
    }
    for (const auto &text : texts) {
        QWidget *widget = text.first;
        const QSize needed = text.second;
        if (!widget->isVisible())
            continue;
        if (widget->width() < needed.width() || widget->height() < needed.height()) {
            report("cut", QStringLiteral("%1 %2x%3 < %4x%5")
                              .arg(widget->objectName())
                              .arg(widget->width())
                              .arg(widget->height())
                              .arg(needed.width())
                              .arg(needed.height()));
        }
    }
    if (auto *firmware = window->findChild<QAction *>(QStringLiteral("actionFirmware_Update")))
        QTimer::singleShot(0, firmware, &QAction::trigger);
    else
        QCoreApplication::quit();
}

void measurePicture(QDialog *dialog)
{
    if (auto *picture = dialog->findChild<QLabel *>(QStringLiteral("labelUpdate")))
        report("picture ratio", QString::number(picture->pixmap(Qt::ReturnByValue).devicePixelRatioF()));
    dialog->reject();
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
            else if (auto *dialog = qobject_cast<QDialog *>(watched); dialog && dialog->inherits("fwupdate"))
                QTimer::singleShot(300, dialog, [dialog] { measurePicture(dialog); });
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
