#pragma once

#include <QString>

class QAbstractButton;
class QKeySequence;
class QLabel;
class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;

// What a screen reader and a keyboard user need beyond the forms' own names, buddies and tab order: keys for
// the main actions, and outcomes that the window shows no text for.
namespace Accessibility {

enum class KeyHint
{
    DescriptionOnly,
    AlsoToolTip // only where the form gives the button no tip: a tip of the form stays as it is
};

// Alt+V, Alt+E and the like press the button as a click would, only while it is enabled and shown. The key is
// named in the button's accessible description.
void addButtonKey(QWidget *window, QAbstractButton *button, const QKeySequence &key, KeyHint hint);

// Opens the menu with its first entry chosen, as a mnemonic in its title would; the title stays as it is.
void addMenuKey(QMainWindow *window, QMenuBar *menuBar, QMenu *menu, const QKeySequence &key);

// A status-bar label whose outcome can be told: its accessible name is its text while it shows one, else
// the last outcome told. Call it before the label is first shown.
void makeStatusLabel(QLabel *label);

// Tells an outcome through the label (a name change a screen reader hears); an empty outcome clears it
// without a word. A visible text of the label still goes first.
void tellOutcome(QLabel *label, const QString &outcome);

// Shows text in a label that has a name of its own ("Hinweis"): the name hides the text from a screen reader,
// so the text goes into the description as well, which is read with the name and told when it changes.
void showText(QLabel *label, const QString &text);

// The key as the user reads it ("Alt+V").
QString keyText(const QKeySequence &key);

} // namespace Accessibility
