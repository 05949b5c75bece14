// The protocol information dialog: its form and text, and the help button that opens a fresh one each time.
#include "boxcatcher.h"
#include "layoutcell.h"
#include "mainwindow.h"
#include "protocolinfo.h"

#include <QtTest>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTranslator>

#include <functional>

namespace {

// Tests the protocolinfo dialog in two ways: constructed directly, for its widgets, grid cells,
// text, translation and size, and opened through the main window's help button, for modality,
// lifetime and result. The line list below is the shared reference for the dialog's text and for
// the protocol names in the main window's combo box. openFromHelpButton() copies what it sees of
// the open dialog into an Opening and then closes it. helpButton() does this twice on one window
// and holds both records to the same expectations.
const QString schliessen = QString::fromUtf8("Schließen");

// The visible lines of the text, one entry per line break.
const QStringList protocolLines = {
    "PROTOCOL_OBIS_ASCII_BIDIREKTIONAL",
    "",
    "Baudrate: 300",
    "Databits: 7",
    "Parity: Even",
    "Stopbits: 1",
    "",
    "Standard Protokoll nach DIN EN 62056-21, IEC-62056-21.",
    "",
    "Abfrage mit /?! auf Baud 300.",
    QString::fromUtf8("Danach Umstellmöglichkeit auf 300,600,1200,2400,4800, 9600 Baud."),
    "Danach folgt die Datenausgabe.",
    "",
    QString::fromUtf8("Dieses Protokoll verwenden viele Zählermodelle. "),
    QString::fromUtf8("Dadurch ist die Talvenor Veltrana für Drittanbieter Software wie iobroker, "
                      "Volkszähler,... kompatibel."),
    "",
    "Weitere Details entnehmen Sie bitte der Protokoll-Dokumentation.",
    "",
    "",
    "PROTOCOL_OBIS_ASCII_BIDIREKTIONAL_FIX",
    "",
    "Baudrate: 9600",
    "Databits: 7",
    "Parity: Even",
    "Stopbits: 1",
    "",
    "Abfrage mit /?! auf Baud 9600.",
    "Danach folgt die Datenausgabe.",
    "",
    "",
    "PROTOCOL_OBIS_ASCII_UNIDIREKTIONAL",
    "",
    "Baudrate: 9600",
    "Databits: 8",
    "Parity: None",
    "Stopbits: 1",
    "",
    "Sendet alle 4-5 Sekunden automatisch einen Datensatz auf Baud 9600.",
};

// Answers every lookup of one context with a marked text, and remembers the contexts asked for.
class MarkingTranslator : public QTranslator
{
public:
    explicit MarkingTranslator(const char *context) : markedContext(context) {}

    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        // Recorded before the comparison, so contexts that get no marked text are remembered as
        // well.
        contexts.insert(QByteArray(context));
        // markedContext is a QByteArray, so this compares the characters and not the two pointers.
        if (markedContext == context)
            return QStringLiteral("[") + QString::fromUtf8(sourceText) + QStringLiteral("]");
        // A null string means "no translation here"; Qt then goes on to other translators and
        // finally to the source text.
        return QString();
    }
    // The base class reports empty while no file is loaded, and installTranslator() returns false
    // for an empty translator, which would fail the check in translationContext().
    bool isEmpty() const override { return false; }

    QByteArray markedContext;
    // Mutable because translate() is const yet has to record each lookup.
    mutable QSet<QByteArray> contexts;
};

// What the test saw of one opened dialog.
struct Opening
{
    // Turns null when the dialog is destroyed, which is how helpButton() sees that it did not
    // outlive the click.
    QPointer<QDialog> dialog;
    // This default and the ones below differ from what helpButton() expects, so a record that was
    // not filled in fails. For example, -1 is neither Accepted (1) nor Rejected (0).
    bool hasParent = true;
    bool activeModal = false;
    Qt::WindowModality modality = Qt::NonModal;
    QSize size;
    QString title;
    QString text;
    int result = -1;
    bool forced = false;
};

enum class CloseBy
{
    Button,
    Escape,
    Frame
};

} // namespace

// Lets the enum travel through addColumn() and QFETCH. The macro has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(CloseBy)

class tst_ProtocolInfo : public QObject
{
    Q_OBJECT

private slots:
    void form();
    void layout_data();
    void layout();
    void text();
    void boldParts();
    void headingsAreTheProtocolItems();
    void translationContext();
    void opensAtContentSize();
    void parentIsPassedOn();
    void closeButtonAccepts();

    void helpButton_data();
    void helpButton();

private:
    static Opening openFromHelpButton(MainWindow &window, CloseBy closeBy,
                                      const std::function<void(QDialog *)> &tamper = {});
};

void tst_ProtocolInfo::form()
{
    protocolinfo dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("protocolinfo"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Protokollinfo"));
    QCOMPARE(dialog.parentWidget(), nullptr);
    // Would read "QDialog" if the class lacked its own Q_OBJECT macro.
    QCOMPARE(dialog.metaObject()->className(), "protocolinfo");

    auto *button = dialog.findChild<QPushButton *>("pushButtonClose");
    QVERIFY(button);
    QCOMPARE(button->text(), schliessen);
    QCOMPARE(button->parentWidget(), &dialog);

    auto *label = dialog.findChild<QLabel *>("labelInfo");
    QVERIFY(label);
    QCOMPARE(label->parentWidget(), &dialog);
    QVERIFY(!label->wordWrap());
    QCOMPARE(label->textFormat(), Qt::AutoText);
    QCOMPARE(label->alignment(), Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    // With AutoText the label renders HTML only if this function recognises it, so the two checks
    // together show that the tags are not printed as text.
    QVERIFY(Qt::mightBeRichText(label->text()));

    // Only the form's own widgets, nothing else.
    QStringList named;
    for (QWidget *widget : dialog.findChildren<QWidget *>())
        named << widget->objectName();
    // Sorted so that the order in which the widgets were created does not matter. Layouts and
    // spacers are not widgets and do not appear in the list.
    named.sort();
    QCOMPARE(named, (QStringList{"labelInfo", "pushButtonClose"}));
}

void tst_ProtocolInfo::layout_data()
{
    QTest::addColumn<QString>("container");
    QTest::addColumn<LayoutCell>("cell");
    QTest::addColumn<QSize>("spacerSize"); // invalid for widgets and layouts
    // Both policies are compared in the spacer rows only; the other rows fill them with 0.
    QTest::addColumn<int>("horizontalPolicy");
    QTest::addColumn<int>("verticalPolicy");

    // The row name of a widget or layout is also its object name: layout() looks the item up by
    // the current data tag.
    QTest::newRow("gridLayout") << "gridLayout_2" << LayoutCell{0, 0, 1, 1} << QSize() << 0 << 0;
    QTest::newRow("labelInfo") << "gridLayout" << LayoutCell{0, 0, 1, 2} << QSize() << 0 << 0;
    QTest::newRow("vertical spacer") << "gridLayout" << LayoutCell{1, 0, 1, 2} << QSize(20, 40)
                                     << int(QSizePolicy::Minimum) << int(QSizePolicy::Expanding);
    QTest::newRow("horizontal spacer") << "gridLayout" << LayoutCell{2, 0, 1, 1} << QSize(40, 20)
                                       << int(QSizePolicy::Expanding) << int(QSizePolicy::Minimum);
    QTest::newRow("pushButtonClose") << "gridLayout" << LayoutCell{2, 1, 1, 1} << QSize() << 0 << 0;
}

void tst_ProtocolInfo::layout()
{
    QFETCH(QString, container);
    QFETCH(LayoutCell, cell);
    QFETCH(QSize, spacerSize);
    QFETCH(int, horizontalPolicy);
    QFETCH(int, verticalPolicy);

    protocolinfo dialog;
    auto *outer = dialog.findChild<QGridLayout *>("gridLayout_2");
    QVERIFY(outer);
    QCOMPARE(dialog.layout(), outer);
    QCOMPARE(outer->count(), 1);
    // The inner grid's four items match the four "gridLayout" rows of the data, so an added item
    // fails here although no row names it.
    QCOMPARE(dialog.findChild<QGridLayout *>("gridLayout")->count(), 4);

    auto *layout = dialog.findChild<QGridLayout *>(container);
    QVERIFY(layout);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    // Spacers have no object name and are found by their cell instead. The default QSize() is -1
    // by -1, hence invalid, and sends the other rows past this block.
    if (spacerSize.isValid()) {
        QSpacerItem *found = nullptr;
        for (const auto &spacer : spacersOf(layout)) {
            if (spacer.second == cell)
                found = spacer.first;
        }
        QVERIFY2(found, "no spacer in this cell");
        QCOMPARE(found->sizeHint(), spacerSize);
        QCOMPARE(int(found->sizePolicy().horizontalPolicy()), horizontalPolicy);
        QCOMPARE(int(found->sizePolicy().verticalPolicy()), verticalPolicy);
        return;
    }
    int index = -1;
    // A layout is tried first: "gridLayout" is found here, while "labelInfo" and "pushButtonClose"
    // give null and fall through to the widget lookup.
    if (auto *inner = dialog.findChild<QLayout *>(name))
        index = layout->indexOf(static_cast<QLayoutItem *>(inner));
    else
        index = layout->indexOf(dialog.findChild<QWidget *>(name));
    // indexOf() returns -1 for an item that is not directly in this layout, so the index has to be
    // checked before its cell is read.
    QVERIFY2(index >= 0, qPrintable(name));
    QCOMPARE(layoutCellAt(layout, index), cell);
}

void tst_ProtocolInfo::text()
{
    protocolinfo dialog;
    const QString html = dialog.findChild<QLabel *>("labelInfo")->text();
    QVERIFY(html.startsWith(QLatin1String("<html><head/><body><p>")));
    QVERIFY(html.endsWith(QLatin1String("</p></body></html>")));

    // One paragraph; its lines are separated by line breaks, which the block keeps as U+2028.
    QTextDocument document;
    document.setHtml(html);
    // Must hold for the next step, which reads the first block and would miss the text of further
    // paragraphs.
    QCOMPARE(document.blockCount(), 1);
    const QStringList lines = document.begin().text().split(QChar::LineSeparator);
    // Equal sizes keep at(i) in range for both lists in the loop.
    QCOMPARE(lines.size(), protocolLines.size());
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines.at(i), protocolLines.at(i));
}

void tst_ProtocolInfo::boldParts()
{
    protocolinfo dialog;
    const QString html = dialog.findChild<QLabel *>("labelInfo")->text();
    // Three headings and the two breaks after the second protocol's last line.
    QCOMPARE(html.count(QLatin1String("font-weight")), 4);
    // Both counts being 4 means that each font-weight in the text comes from exactly this span.
    QCOMPARE(html.count(QLatin1String("<span style=\" font-weight:600;\">")), 4);

    QTextDocument document;
    document.setHtml(html);
    QStringList bold;
    // A fragment is a run of text in one character format, so neighbouring bold characters arrive
    // as a single entry.
    for (auto it = document.begin().begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.charFormat().fontWeight() > QFont::Normal)
            bold << fragment.text();
    }
    const QString twoBreaks = QString(2, QChar::LineSeparator);
    // Entries 27 and 30 of protocolLines lie three breaks apart. Two are bold and form one
    // fragment; the third must not be bold, or it would merge them with the heading that follows.
    QCOMPARE(bold, (QStringList{"PROTOCOL_OBIS_ASCII_BIDIREKTIONAL", "PROTOCOL_OBIS_ASCII_BIDIREKTIONAL_FIX",
                                twoBreaks, "PROTOCOL_OBIS_ASCII_UNIDIREKTIONAL"}));
}

void tst_ProtocolInfo::headingsAreTheProtocolItems()
{
    MainWindow window;
    auto *combo = window.findChild<QComboBox *>("comboBoxProtokoll");
    QVERIFY(combo);
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    // The three headings stand at entries 0, 19 and 30. Adding or removing a line of protocolLines
    // ahead of them means moving these indices.
    QCOMPARE(items, (QStringList{protocolLines.at(0), protocolLines.at(19), protocolLines.at(30)}));
}

void tst_ProtocolInfo::translationContext()
{
    MarkingTranslator translator("protocolinfo");
    // Installed before the dialog is constructed, because the constructor is where the texts are
    // looked up.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    protocolinfo dialog;
    // The dialog already holds its translated texts, so the checks below still find the marks.
    QCoreApplication::removeTranslator(&translator);

    QVERIFY(translator.contexts.contains("protocolinfo"));
    QVERIFY(!translator.contexts.contains("MainWindow"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("[Protokollinfo]"));
    QCOMPARE(dialog.findChild<QPushButton *>("pushButtonClose")->text(), "[" + schliessen + "]");
    // The whole HTML is a single source string, so the mark stands before the first tag.
    QVERIFY(dialog.findChild<QLabel *>("labelInfo")->text().startsWith(QLatin1String("[<html>")));
}

void tst_ProtocolInfo::opensAtContentSize()
{
    protocolinfo dialog;
    QVERIFY(dialog.size() != QSize(562, 664));
    // Already fitted in the constructor: fitting again changes nothing.
    const QSize constructed = dialog.size();
    // adjustSize() fits the dialog to its size hint, so an unchanged size shows that it was fitted
    // before.
    dialog.adjustSize();
    QCOMPARE(dialog.size(), constructed);
    QVERIFY(constructed.width() >= dialog.findChild<QLabel *>("labelInfo")->sizeHint().width());
}

void tst_ProtocolInfo::parentIsPassedOn()
{
    QWidget parent;
    auto *dialog = new protocolinfo(&parent);
    QCOMPARE(dialog->parentWidget(), &parent);
    // A dialog stays a window of its own even with a parent, where a plain widget would be
    // embedded.
    QVERIFY(dialog->isWindow());
    QPointer<protocolinfo> guard(dialog);
    // Deleting the child first also takes it out of the parent's list, so the parent's destructor
    // does not delete it again.
    delete dialog;
    QVERIFY(guard.isNull());
}

void tst_ProtocolInfo::closeButtonAccepts()
{
    protocolinfo dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Attached before the click, since the signal is emitted while click() is still running.
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.findChild<QPushButton *>("pushButtonClose")->click();
    QCOMPARE(finished.count(), 1); // bound once, not twice
    QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
}

// Opens the dialog with the real button, records it, optionally lets tamper change it, and closes
// it in the requested way. The values are copied while the dialog is open because the pointer may
// be null by the time this returns.
Opening tst_ProtocolInfo::openFromHelpButton(MainWindow &window, CloseBy closeBy,
                                             const std::function<void(QDialog *)> &tamper)
{
    Opening seen;
    BoxCatcher catcher;
    // Told to close once; one still open after a second is closed by the catcher and counts as forced.
    const bool closed = catcher.runDialog(
        [&window] { window.findChild<QPushButton *>("pushButtonHelp1")->click(); },
        [&](QDialog &dialog) {
            // Records and closes on the first call; a later call for the same open dialog merely
            // reports whether it is still visible.
            if (!seen.dialog) {
                seen.dialog = &dialog;
                seen.hasParent = dialog.parentWidget() != nullptr;
                seen.activeModal = QApplication::activeModalWidget() == &dialog;
                seen.modality = dialog.windowModality();
                seen.size = dialog.size();
                seen.title = dialog.windowTitle();
                if (auto *label = dialog.findChild<QLabel *>("labelInfo"))
                    seen.text = label->text();
                // Connected ahead of the closing below, because click() and close() emit finished
                // before they return.
                QObject::connect(&dialog, &QDialog::finished, [&seen](int result) { seen.result = result; });
                // Runs after size, title and text were recorded, so even the first Opening holds
                // the values the dialog opened with.
                if (tamper)
                    tamper(&dialog);
                switch (closeBy) {
                case CloseBy::Button:
                    if (auto *button = dialog.findChild<QPushButton *>("pushButtonClose"))
                        button->click();
                    break;
                case CloseBy::Escape:
                    // Sent straight to the dialog, so the test does not depend on which widget has
                    // the keyboard focus.
                    QTest::keyClick(&dialog, Qt::Key_Escape);
                    break;
                case CloseBy::Frame:
                    dialog.close();
                    break;
                }
            }
            return !dialog.isVisible();
        },
        nullptr, 1000);
    seen.forced = !closed;
    return seen;
}

void tst_ProtocolInfo::helpButton_data()
{
    QTest::addColumn<CloseBy>("closeBy");
    QTest::addColumn<int>("result");

    QTest::newRow("Schließen") << CloseBy::Button << int(QDialog::Accepted);
    // Escape and closing the window both go through reject(); the button alone accepts.
    QTest::newRow("Escape") << CloseBy::Escape << int(QDialog::Rejected);
    QTest::newRow("window closed") << CloseBy::Frame << int(QDialog::Rejected);
}

void tst_ProtocolInfo::helpButton()
{
    QFETCH(CloseBy, closeBy);
    QFETCH(int, result);

    MainWindow window;
    // As after a connect: the help button lives in the configuration group.
    window.findChild<QGroupBox *>("groupBoxKonfiguration")->setEnabled(true);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Taken from a dialog constructed here, not written as numbers, because the fitted size
    // depends on the fonts and style in use.
    const QSize expectedSize = protocolinfo().size();
    QString expectedText;
    {
        protocolinfo reference;
        expectedText = reference.findChild<QLabel *>("labelInfo")->text();
    }

    // The first opening is changed before it closes; the second must not see any of it.
    const Opening first = openFromHelpButton(window, closeBy, [](QDialog *dialog) {
        // A dialog kept and reused by the window would open the second time 50 pixels larger each
        // way and reading "changed", failing the size and text checks below.
        dialog->resize(dialog->size() + QSize(50, 50));
        dialog->findChild<QLabel *>("labelInfo")->setText(QStringLiteral("changed"));
    });
    const Opening second = openFromHelpButton(window, closeBy);

    for (const Opening *opening : {&first, &second}) {
        QVERIFY2(!opening->forced, "the dialog did not close");
        QVERIFY(opening->activeModal);
        // The QPointer is null only if the dialog was destroyed before the click returned.
        QVERIFY2(opening->dialog.isNull(), "the dialog outlived the slot");
        QVERIFY(!opening->hasParent);
        // Without a parent, it is application modality that blocks the main window while the
        // dialog is open.
        QCOMPARE(opening->modality, Qt::ApplicationModal);
        QCOMPARE(opening->title, QStringLiteral("Protokollinfo"));
        QCOMPARE(opening->text, expectedText);
        QCOMPARE(opening->size, expectedSize);
        QCOMPARE(opening->result, result);
    }
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

QTEST_MAIN(tst_ProtocolInfo)
#include "tst_protocolinfo.moc"
