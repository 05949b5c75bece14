#include "mainwindow.h"

#include "accessibility.h"
#include "ui_mainwindow.h"

#include <QKeySequence>

// The captions stay as the form has them (the connect button's caption is its state), so the keys are
// shortcuts of the window rather than mnemonics in the texts.
void MainWindow::addKeys()
{
    const struct
    {
        QAbstractButton *button;
        QKeySequence key;
        Accessibility::KeyHint hint;
    } buttonKeys[] = {
        // A tip of its own would contradict the caption once it reads "Verbindung trennen".
        {ui->C_Verbinden, QKeySequence(Qt::ALT | Qt::Key_V), Accessibility::KeyHint::DescriptionOnly},
        {ui->pushButtonReadSettings, QKeySequence(Qt::ALT | Qt::Key_E), Accessibility::KeyHint::AlsoToolTip},
        {ui->C_Refresh, QKeySequence(Qt::ALT | Qt::Key_A), Accessibility::KeyHint::AlsoToolTip},
        {ui->pushButtonHelp1, QKeySequence(Qt::Key_F1), Accessibility::KeyHint::AlsoToolTip},
    };
    for (const auto &row : buttonKeys)
        Accessibility::addButtonKey(this, row.button, row.key, row.hint);

    Accessibility::addMenuKey(this, ui->menubar, ui->menuDatei, QKeySequence(Qt::ALT | Qt::Key_D));
    Accessibility::addMenuKey(this, ui->menubar, ui->menuExtras, QKeySequence(Qt::ALT | Qt::Key_X));
}
