#include "accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>

namespace Accessibility {

namespace {

const char outcomeProperty[] = "veltranaOutcome";

// A status label as the screen reader sees it: its text, or while it shows none, the last outcome. Seeing a
// text again ends the outcome, so an empty label later does not repeat an old one.
class StatusLabelInterface : public QAccessibleWidget
{
public:
    explicit StatusLabelInterface(QLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind != QAccessible::Name)
            return QAccessibleWidget::text(kind);
        auto *label = static_cast<QLabel *>(object());
        if (!label->text().isEmpty()) {
            label->setProperty(outcomeProperty, QString());
            return label->text();
        }
        return label->property(outcomeProperty).toString();
    }
};

QAccessibleInterface *statusLabelFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("QLabel") && object && object->property(outcomeProperty).isValid())
        return new StatusLabelInterface(static_cast<QLabel *>(object));
    return nullptr;
}

QString withKey(const QString &text, const QKeySequence &key)
{
    const QString named = QStringLiteral("Tastenkürzel: ") + keyText(key);
    return text.isEmpty() ? named : text + QStringLiteral(". ") + named;
}

} // namespace

QString keyText(const QKeySequence &key)
{
    return key.toString(QKeySequence::NativeText);
}

void addButtonKey(QWidget *window, QAbstractButton *button, const QKeySequence &key, KeyHint hint)
{
    auto *shortcut = new QShortcut(key, window);
    // Pressed after the key event has ended, as a mnemonic does: the blocking work behind a button would
    // otherwise run inside the key's delivery, and the Alt key's release then puts the menu bar in charge.
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isEnabled() && button->isVisible())
            button->animateClick();
    });
    button->setAccessibleDescription(withKey(button->accessibleDescription(), key));
    if (hint == KeyHint::AlsoToolTip && button->toolTip().isEmpty()) {
        const QString what = button->accessibleName().isEmpty() ? button->text() : button->accessibleName();
        button->setToolTip(what + QStringLiteral(" (") + keyText(key) + QStringLiteral(")"));
    }
}

void addMenuKey(QMainWindow *window, QMenuBar *menuBar, QMenu *menu, const QKeySequence &key)
{
    auto *shortcut = new QShortcut(key, window);
    QObject::connect(shortcut, &QShortcut::activated, menu, [menuBar, menu] {
        menuBar->setActiveAction(menu->menuAction());
        const QList<QAction *> entries = menu->actions();
        for (QAction *entry : entries) {
            if (entry->isVisible() && entry->isEnabled() && !entry->isSeparator()) {
                menu->setActiveAction(entry);
                break;
            }
        }
    });
    menu->setAccessibleDescription(withKey(menu->accessibleDescription(), key));
}

void makeStatusLabel(QLabel *label)
{
    static const bool installed = [] {
        QAccessible::installFactory(statusLabelFactory);
        return true;
    }();
    Q_UNUSED(installed)
    label->setProperty(outcomeProperty, QString());
}

void tellOutcome(QLabel *label, const QString &outcome)
{
    label->setProperty(outcomeProperty, outcome);
    if (outcome.isEmpty() || !label->text().isEmpty())
        return;
    QAccessibleEvent event(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void showText(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setAccessibleDescription(text);
}

} // namespace Accessibility
