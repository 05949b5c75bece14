// Qt's own texts in the tool's language: the file chooser of the firmware dialog, the standard context menu,
// and the tool's own designed texts untouched by Qt's catalogs.
#include "applicationsetup.h"
#include "fwupdate.h"
#include "mainwindow.h"

#include <QtTest>
#include <QAbstractButton>
#include <QAction>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTranslator>

// The slots share the application built in main() and its installed translators, so a slot that
// takes translators out has to put them back before it ends.
class tst_QtTexts : public QObject
{
    Q_OBJECT

private slots:
    void fileChooserSpeaksGerman();
    void contextMenuSpeaksGerman();
    void designedTextsUnchanged();
};

namespace {

// Drops the mnemonic marker, so "&Abbrechen" compares equal to "Abbrechen". The text is taken by
// value because remove() changes it in place.
QString plain(QString text)
{
    return text.remove(QLatin1Char('&'));
}

// Every text the user reads in a window: labels, buttons, group titles, menu entries, tool tips.
QStringList visibleTexts(const QWidget &window)
{
    QStringList texts{window.windowTitle()};
    // Entries start with the object name, so a failed comparison tells which widget differs. The
    // search goes down the whole object tree, and two windows built alike give their entries in
    // the same order.
    for (auto *label : window.findChildren<QLabel *>())
        texts << label->objectName() + QLatin1Char('=') + label->text() + QLatin1Char('|') + label->toolTip();
    for (auto *button : window.findChildren<QAbstractButton *>())
        texts << button->objectName() + QLatin1Char('=') + button->text() + QLatin1Char('|') +
                     button->toolTip();
    for (auto *group : window.findChildren<QGroupBox *>())
        texts << group->objectName() + QLatin1Char('=') + group->title();
    for (auto *action : window.findChildren<QAction *>())
        texts << action->objectName() + QLatin1Char('=') + action->text();
    return texts;
}

} // namespace

void tst_QtTexts::fileChooserSpeaksGerman()
{
    fwupdate dialog(nullptr);
    auto *select = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonSelectPath"));
    auto *file = dialog.findChild<QLineEdit *>(QStringLiteral("lineEditFirmwareFile"));
    QVERIFY(select && file);
    dialog.show();

    QString title, cancel, accept;
    QStringList labels;
    QTimer driver;
    driver.setInterval(10);
    // The chooser runs its own event loop inside select->click(), so its texts must be picked up
    // by a timer that fires while that call is still pending.
    connect(&driver, &QTimer::timeout, [&] {
        auto *files = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!files || !files->isVisible())
            return;
        title = files->windowTitle();
        // A missing box or button leaves the string empty, which fails the comparison below
        // instead of crashing inside the timer.
        if (auto *box = files->findChild<QDialogButtonBox *>()) {
            if (QPushButton *button = box->button(QDialogButtonBox::Cancel))
                cancel = button->text();
            if (QPushButton *button = box->button(QDialogButtonBox::Open))
                accept = button->text();
        }
        // A label that isn't found still adds an empty entry, so the list keeps its three places
        // and the mismatch shows which one is missing.
        for (const char *name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
            auto *label = files->findChild<QLabel *>(QLatin1String(name));
            labels << (label ? plain(label->text()) : QString());
        }
        // Ends the chooser as if cancelled, which lets click() return; the path field must then
        // still be empty.
        files->reject();
    });
    driver.start();
    auto closeLeftovers = qScopeGuard([] {
        while (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });

    select->click();
    driver.stop();

    // The caption is the tool's own and stays as it is; all else is Qt's.
    QCOMPARE(title, QStringLiteral("Open Firmware File"));
    QCOMPARE(plain(cancel), QStringLiteral("Abbrechen"));
    QCOMPARE(plain(accept), QStringLiteral("Öffnen"));
    QCOMPARE(labels, (QStringList{QStringLiteral("Suchen in:"), QStringLiteral("Dateiname:"),
                                  QStringLiteral("Dateien des Typs:")}));
    QCOMPARE(file->text(), QString());
}

void tst_QtTexts::contextMenuSpeaksGerman()
{
    QLineEdit edit(QStringLiteral("1.04"));
    // The caller owns the menu. Declared after the line edit, it is destroyed before it.
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList entries;
    for (QAction *action : menu->actions()) {
        // Cuts the shortcut behind the tab: "&Kopieren\tCtrl+C" becomes "Kopieren".
        if (!action->isSeparator())
            entries << plain(action->text()).section(QLatin1Char('\t'), 0, 0);
    }
    for (const char *german : {"Rückgängig", "Ausschneiden", "Kopieren", "Einfügen", "Alles auswählen"})
        QVERIFY2(entries.contains(QString::fromUtf8(german)), qPrintable(entries.join(QLatin1String(", "))));
}

void tst_QtTexts::designedTextsUnchanged()
{
    const QList<QTranslator *> translators = qApp->findChildren<QTranslator *>();
    QVERIFY(!translators.isEmpty());

    QStringList translated, untranslated;
    {
        // The block destroys this window before the translators go, so the second window is built
        // from scratch without them.
        MainWindow window;
        translated = visibleTexts(window);
    }
    for (QTranslator *translator : translators)
        QCoreApplication::removeTranslator(translator);
    // removeTranslator() doesn't delete, so the pointers stay valid for the reinstall, which also
    // runs when a comparison below returns early.
    auto reinstall = qScopeGuard([&] {
        for (QTranslator *translator : translators)
            QCoreApplication::installTranslator(translator);
    });
    {
        MainWindow window;
        untranslated = visibleTexts(window);
    }
    QCOMPARE(translated, untranslated);
    // Two equal lists could both lack the texts; this pins one known button, with an empty tool
    // tip after the bar.
    QVERIFY(translated.contains(QStringLiteral("C_Verbinden=Verbinden|")));
}

// QTEST_MAIN would build a plain QApplication; going through createApplication() gives the test
// the translators it looks up as children of qApp.
int main(int argc, char **argv)
{
    // Qt's own file dialog, not the desktop's, whose texts are not Qt's to translate.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const std::unique_ptr<QApplication> application = createApplication(argc, argv);
    tst_QtTexts test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qttexts.moc"
