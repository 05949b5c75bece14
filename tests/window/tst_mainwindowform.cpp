// The main window's form as built by the real MainWindow: placement of every widget, texts, items, ranges,
// style sheets, icons, creation order, tab order and resize behaviour.
#include "layoutcell.h"
#include "mainwindow.h"

#include <QtTest>
#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>

#include <memory>

namespace {

// Both group boxes must carry exactly this text: properties() compares it character by character
// with their styleSheet property. Line breaks, the uneven indentation before the padding line and
// the embedded style comments therefore all count. Reformatting the sheet in the form means
// changing it here as well.
const QString groupBoxStyleSheet =
    QStringLiteral("QGroupBox {\n"
                   "    border: 1px solid gray;\n"
                   "    border-radius: 2px;\n"
                   "    margin-top: 1ex; /* leave space at the top for the title */\n"
                   "  padding: 5px 0px 0px;\n"
                   "}\n"
                   "\n"
                   "QGroupBox::title {\n"
                   "    subcontrol-origin: margin;\n"
                   "    subcontrol-position: top center; /* position at the top center */\n"
                   "    padding: 0 3px;\n"
                   "}");

// Widgets in the order the form creates them (layouts, spacers, actions and menus left out).
const QStringList widgetCreationOrder = {
    "centralwidget",
    "groupBoxVerbindung",
    "L_Serialport",
    "C_Refresh",
    "C_Port",
    "C_Verbinden",
    "labelAdapterSerial",
    "label",
    "groupBoxKonfiguration",
    "labelFunkeinstellungen",
    "comboBoxWifiGain",
    "spinBoxDeviceAddress",
    "pushButtonSetWifiGain",
    "doubleSpinBoxBezugZaehlerstand",
    "labelProtokoll",
    "pushButtonHelp1",
    "labelBezugWirkleistung",
    "comboBoxProtokoll",
    "pushButtonSetWifiTxPower",
    "labelDeviceAddress",
    "comboBoxWifiTxPower",
    "labelBezugZaehlerstand",
    "lineEditFirmware",
    "label_12",
    "label_10",
    "labelFirmware",
    "pushButtonSetProtokoll",
    "labelBezugImpulse",
    "labelWifiChannel",
    "labelWifiGain",
    "pushButtonSetBezugZaehlerstand",
    "pushButtonSetWifiChannel",
    "pushButtonSetDeviceAddress",
    "comboBoxWifiChannel",
    "comboBoxBezugImpulse",
    "labelBezug",
    "labelWifiTxPower",
    "pushButtonSetBezugImpulse",
    "doubleSpinBoxBezugWirkleistung",
    "pushButtonReadSettings",
    "menubar",
    "statusbar",
};

// The spin boxes take focus through their inner line edit; report the spin box itself.
QWidget *focusOwner(QWidget *widget)
{
    // Focus reports the inner editor, whose parent is the spin box, so one step up gives the named
    // widget. A null widget is returned as null, and a widget without a parent falls through,
    // because qobject_cast of a null pointer yields null.
    if (widget && qobject_cast<QAbstractSpinBox *>(widget->parentWidget()))
        return widget->parentWidget();
    return widget;
}

// Replaces the spin box's text by typing, as a user would.
void typeInto(QAbstractSpinBox *spin, const QString &keys)
{
    // Selecting everything first makes the first key replace the old text instead of adding to it.
    // The keys pass through the spin box's validation one at a time, so a refused key leaves what
    // was typed before it.
    spin->setFocus();
    spin->selectAll();
    QTest::keyClicks(spin, keys);
}

// QIcon has no equality operator, so icons() compares what they draw. Rendering both sides at the
// same requested size keeps the images comparable.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(24, 24)).toImage();
}

} // namespace

// Qt Test runs the slots in the order declared here and feeds each test from the slot of the same
// name ending in _data. In placement, layoutContents, comboItems, alignment and icons the row tag
// is also the object name to look up, so renaming a tag changes what is tested. Most tests share
// one window. Those that alter spin box values put the starting values back at their end, while
// tabOrder and resizeGivesSpaceToSpacers build windows of their own.
class tst_MainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void placement_data();
    void placement();
    void layoutContents_data();
    void layoutContents();
    void spacers_data();
    void spacers();
    void noOtherNamedWidgets();

    void properties_data();
    void properties();
    void comboItems_data();
    void comboItems();
    void alignment_data();
    void alignment();
    void boldHeadingsOnly();
    void icons_data();
    void icons();
    void menus();

    void deviceAddressRange();
    void meterReadingInput();
    void flowIsReadOnly();

    void creationOrder();
    void tabOrder();
    void resizeGivesSpaceToSpacers();

private:
    // Searches the whole object tree below the shared window, not just its direct children. The
    // result is null when the name is missing or the object has another type, which is why the
    // tests verify it before use. Tests with their own window must call findChild on that window
    // instead.
    template <typename T = QWidget> T *find(const QString &name) const
    {
        return window->findChild<T *>(name);
    }

    // Made in initTestCase and destroyed in cleanupTestCase. Pointers obtained through find belong
    // to the window's object tree, so they must not be kept beyond it.
    std::unique_ptr<MainWindow> window;
};

void tst_MainWindowForm::initTestCase()
{
    window = std::make_unique<MainWindow>();
    // Shown and active, so typed keys reach the spin boxes as they would for a user.
    window->findChild<QWidget *>("groupBoxKonfiguration")->setEnabled(true);
    // The settings group is enabled beforehand because a disabled widget takes neither focus nor
    // typed keys, and the spin box tests need both.
    window->show();
    QApplication::setActiveWindow(window.get());
    // Activation is up to the window system and may arrive late, hence the wait. If it fails here,
    // Qt Test skips the test functions, so they don't report misleading errors about keys that
    // never arrived.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
}

void tst_MainWindowForm::cleanupTestCase()
{
    window.reset();
}

// One row per widget or inner layout. The tag names the object, and the columns give its exact
// class, its parent widget, the layout that must hold it directly and the cell it occupies.
void tst_MainWindowForm::placement_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parentWidget"); // empty for layouts
    QTest::addColumn<QString>("container");
    QTest::addColumn<LayoutCell>("cell");

    // The four numbers are row, column, row span and column span. C_Verbinden with 0, 3, 2, 1 thus
    // sits in column 3 and covers rows 0 and 1. Values must be streamed in the order in which the
    // columns were added.
    auto row = [](const char *name, const char *kind, const char *parent, const char *container, int r, int c,
                  int rs, int cs) {
        QTest::newRow(name) << kind << parent << container << LayoutCell{r, c, rs, cs};
    };

    row("horizontalLayout", "QHBoxLayout", "", "gridLayout", 0, 0, 1, 2);
    row("groupBoxVerbindung", "QGroupBox", "centralwidget", "gridLayout", 1, 0, 1, 2);
    row("groupBoxKonfiguration", "QGroupBox", "centralwidget", "gridLayout", 2, 0, 1, 2);
    // A horizontal box layout counts as one row whose columns are the item positions. The logo
    // label is at 0, 1 because the spacer listed as "logo row" in spacers_data() takes 0, 0.
    row("label", "QLabel", "centralwidget", "horizontalLayout", 0, 1, 1, 1);

    row("gridLayout_3", "QGridLayout", "", "gridLayout_2", 0, 0, 1, 1);
    row("L_Serialport", "QLabel", "groupBoxVerbindung", "gridLayout_3", 0, 0, 1, 1);
    row("C_Port", "QComboBox", "groupBoxVerbindung", "gridLayout_3", 1, 0, 1, 1);
    row("C_Refresh", "QPushButton", "groupBoxVerbindung", "gridLayout_3", 1, 1, 1, 1);
    row("C_Verbinden", "QPushButton", "groupBoxVerbindung", "gridLayout_3", 0, 3, 2, 1);
    row("labelAdapterSerial", "QLabel", "groupBoxVerbindung", "gridLayout_3", 0, 1, 1, 2);

    row("horizontalLayout_2", "QHBoxLayout", "", "gridLayout_4", 0, 0, 1, 1);
    row("pushButtonReadSettings", "QPushButton", "groupBoxKonfiguration", "horizontalLayout_2", 0, 0, 1, 1);
    row("gridLayout_5", "QGridLayout", "", "gridLayout_4", 1, 0, 1, 1);

    const char *k = "groupBoxKonfiguration";
    const char *g = "gridLayout_5";
    // The grid's first used row is 1; nothing is placed in row 0, yet it counts towards the 16
    // rows expected in layoutContents_data().
    row("labelFirmware", "QLabel", k, g, 1, 0, 1, 1);
    row("lineEditFirmware", "QLineEdit", k, g, 1, 4, 1, 1);
    row("label_12", "QLabel", k, g, 2, 0, 1, 5);
    row("labelProtokoll", "QLabel", k, g, 3, 0, 1, 5);
    row("comboBoxProtokoll", "QComboBox", k, g, 4, 0, 1, 3);
    row("pushButtonHelp1", "QPushButton", k, g, 4, 3, 1, 1);
    row("pushButtonSetProtokoll", "QPushButton", k, g, 4, 4, 1, 1);
    row("label_10", "QLabel", k, g, 5, 0, 1, 5);
    row("labelBezug", "QLabel", k, g, 6, 0, 1, 5);
    // The meter reading's label, input and button each span rows 7 and 8, so the next setting
    // starts in row 9. The indent spacer in column 0 covers the same two rows.
    row("labelBezugZaehlerstand", "QLabel", k, g, 7, 1, 2, 1);
    row("doubleSpinBoxBezugZaehlerstand", "QDoubleSpinBox", k, g, 7, 2, 2, 1);
    row("pushButtonSetBezugZaehlerstand", "QPushButton", k, g, 7, 4, 2, 1);
    row("labelBezugImpulse", "QLabel", k, g, 9, 1, 1, 1);
    row("comboBoxBezugImpulse", "QComboBox", k, g, 9, 2, 1, 1);
    row("pushButtonSetBezugImpulse", "QPushButton", k, g, 9, 4, 1, 1);
    row("labelBezugWirkleistung", "QLabel", k, g, 10, 1, 1, 1);
    row("doubleSpinBoxBezugWirkleistung", "QDoubleSpinBox", k, g, 10, 2, 1, 1);
    row("labelFunkeinstellungen", "QLabel", k, g, 11, 0, 1, 1);
    row("labelDeviceAddress", "QLabel", k, g, 12, 1, 1, 1);
    row("spinBoxDeviceAddress", "QSpinBox", k, g, 12, 2, 1, 1);
    row("pushButtonSetDeviceAddress", "QPushButton", k, g, 12, 4, 1, 1);
    row("labelWifiChannel", "QLabel", k, g, 13, 1, 1, 1);
    row("comboBoxWifiChannel", "QComboBox", k, g, 13, 2, 1, 1);
    row("pushButtonSetWifiChannel", "QPushButton", k, g, 13, 4, 1, 1);
    row("labelWifiTxPower", "QLabel", k, g, 14, 1, 1, 1);
    row("comboBoxWifiTxPower", "QComboBox", k, g, 14, 2, 1, 1);
    row("pushButtonSetWifiTxPower", "QPushButton", k, g, 14, 4, 1, 1);
    row("labelWifiGain", "QLabel", k, g, 15, 1, 1, 1);
    row("comboBoxWifiGain", "QComboBox", k, g, 15, 2, 1, 1);
    row("pushButtonSetWifiGain", "QPushButton", k, g, 15, 4, 1, 1);
}

void tst_MainWindowForm::placement()
{
    QFETCH(QString, kind);
    QFETCH(QString, parentWidget);
    QFETCH(QString, container);
    QFETCH(LayoutCell, cell);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    QObject *object = window->findChild<QObject *>(name);
    QVERIFY2(object, qPrintable(name));
    // Comparing the class name demands the exact class. A qobject_cast would also accept a
    // subclass.
    QCOMPARE(QString::fromLatin1(object->metaObject()->className()), kind);

    auto *layout = find<QLayout>(container);
    QVERIFY(layout);
    int index = -1;
    if (auto *widget = qobject_cast<QWidget *>(object)) {
        QVERIFY(widget->parentWidget());
        QCOMPARE(widget->parentWidget()->objectName(), parentWidget);
        // The parent and the layout are checked separately, since a widget's parent is the group
        // box even when a nested layout holds it. A right parent therefore doesn't prove a right
        // layout.
        index = layout->indexOf(widget);
    } else {
        // QLayout derives from both QObject and QLayoutItem. The object is first cast to a layout
        // and then to its item side, which selects the indexOf overload for items rather than the
        // one for widgets.
        index = layout->indexOf(static_cast<QLayoutItem *>(qobject_cast<QLayout *>(object)));
    }
    // indexOf looks at a layout's direct items and gives -1 otherwise, so an object sitting in a
    // nested layout fails here before its cell is read.
    QVERIFY2(index >= 0, "not an item of its layout");
    QCOMPARE(layoutCellAt(layout, index), cell);
}

// Item counts include widgets, nested layouts and spacers. Adding a row to placement_data() or
// spacers_data() usually means raising the count of its container here too.
void tst_MainWindowForm::layoutContents_data()
{
    QTest::addColumn<QString>("owner"); // widget whose top-level layout this is; empty for inner layouts
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");

    QTest::newRow("gridLayout") << "centralwidget" << 3 << 3 << 2;
    QTest::newRow("horizontalLayout") << "" << 2 << 1 << 2;
    QTest::newRow("gridLayout_2") << "groupBoxVerbindung" << 1 << 1 << 1;
    QTest::newRow("gridLayout_3") << "" << 6 << 2 << 4;
    // Three items in four rows: the read button's row is 0, the settings grid 1 and the spacer 3.
    // Row 2 stays empty but still counts.
    QTest::newRow("gridLayout_4") << "groupBoxKonfiguration" << 3 << 4 << 1;
    QTest::newRow("horizontalLayout_2") << "" << 2 << 1 << 2;
    // The 32 items are the 30 widgets placed in this grid by placement_data() plus the "firmware
    // row" and "indent" spacers. The last used row is 15, which gives 16 rows counted from 0.
    QTest::newRow("gridLayout_5") << "" << 32 << 16 << 5;
}

void tst_MainWindowForm::layoutContents()
{
    QFETCH(QString, owner);
    QFETCH(int, items);
    QFETCH(int, rows);
    QFETCH(int, columns);

    auto *layout = find<QLayout>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(layout);
    // QWidget::layout() returns just the top-level layout of a widget, so an inner layout has no
    // owner to compare and this step is skipped for it.
    if (!owner.isEmpty())
        QCOMPARE(find(owner)->layout(), layout);
    QCOMPARE(layout->count(), items);
    if (auto *grid = qobject_cast<QGridLayout *>(layout)) {
        QCOMPARE(grid->rowCount(), rows);
        QCOMPARE(grid->columnCount(), columns);
    } else {
        // A box layout has no row or column count of its own. It is treated as a single row with
        // one column per item, matching the cells used in placement_data().
        QCOMPARE(1, rows);
        QCOMPARE(layout->count(), columns);
    }
}

// Spacers are not QObjects and have no object name, so each is identified by its container and
// cell. The tags here are plain descriptions and are not looked up.
void tst_MainWindowForm::spacers_data()
{
    QTest::addColumn<QString>("container");
    QTest::addColumn<LayoutCell>("cell");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("horizontalPolicy");
    QTest::addColumn<int>("verticalPolicy");

    // The policies are held as int because Qt Test requires the streamed type to match the
    // column's type exactly; the bare enum value would not match an int column.
    const int expanding = QSizePolicy::Expanding;
    const int minimum = QSizePolicy::Minimum;
    QTest::newRow("logo row") << "horizontalLayout" << LayoutCell{0, 0, 1, 1} << QSize(40, 20) << expanding
                              << minimum;
    QTest::newRow("connection") << "gridLayout_3" << LayoutCell{1, 2, 1, 1} << QSize(40, 20) << expanding
                                << minimum;
    // This is the one spacer in the table that expands vertically. It takes up the extra height
    // that resizeGivesSpaceToSpacers() expects below the settings grid.
    QTest::newRow("below settings") << "gridLayout_4" << LayoutCell{3, 0, 1, 1} << QSize(20, 225) << minimum
                                    << expanding;
    QTest::newRow("read button") << "horizontalLayout_2" << LayoutCell{0, 1, 1, 1} << QSize(40, 20)
                                 << expanding << minimum;
    // Spans columns 1 to 3, filling the gap between the firmware label in column 0 and the version
    // field in column 4.
    QTest::newRow("firmware row") << "gridLayout_5" << LayoutCell{1, 1, 1, 3} << QSize(40, 20) << expanding
                                  << minimum;
    QTest::newRow("indent") << "gridLayout_5" << LayoutCell{7, 0, 2, 1} << QSize(40, 20) << expanding
                            << minimum;
}

void tst_MainWindowForm::spacers()
{
    QFETCH(QString, container);
    QFETCH(LayoutCell, cell);
    QFETCH(QSize, size);
    QFETCH(int, horizontalPolicy);
    QFETCH(int, verticalPolicy);

    auto *layout = find<QLayout>(container);
    QVERIFY(layout);
    QSpacerItem *found = nullptr;
    // The loop goes on after a match instead of stopping, so that a second spacer in the same cell
    // is noticed.
    for (const auto &spacer : spacersOf(layout)) {
        if (spacer.second == cell) {
            QVERIFY2(!found, "two spacers in one cell");
            found = spacer.first;
        }
    }
    QVERIFY2(found, "no spacer in this cell");
    QCOMPARE(found->sizeHint(), size);
    QCOMPARE(int(found->sizePolicy().horizontalPolicy()), horizontalPolicy);
    QCOMPARE(int(found->sizePolicy().verticalPolicy()), verticalPolicy);
}

// Catches additions as well as losses: a new named widget in the window fails until it is entered
// in widgetCreationOrder or, for a menu, in the list below. Widgets without a name are ignored.
void tst_MainWindowForm::noOtherNamedWidgets()
{
    QStringList named;
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        // Qt gives its own helper widgets names starting with "qt_", such as the line edit inside
        // a spin box. They are not part of the form.
        if (!name.isEmpty() && !name.startsWith(QLatin1String("qt_")))
            named << name;
    }
    // The two menus are added here because the creation list leaves them out. Sorting both lists
    // takes order out of the comparison, but a name used twice still shows up as an extra entry.
    QStringList expected = widgetCreationOrder;
    expected << "menuDatei"
             << "menuExtras";
    named.sort();
    expected.sort();
    QCOMPARE(named, expected);
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
}

// Each row names an object, one of its Qt properties and the expected value. They describe the
// window right after construction, apart from the settings group enabled in initTestCase(), so a
// test that changes one of these values has to restore it.
void tst_MainWindowForm::properties_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("value");

    // The tag is separate from the object name because one object can have several rows, such as
    // the four for the logo label.
    auto row = [](const char *tag, const char *name, const char *property, const QVariant &value) {
        QTest::newRow(tag) << QString::fromUtf8(name) << QByteArray(property) << value;
    };
    // Uses the object name as the tag, so further checks on the same object go through row with a
    // tag of their own. The text is read as UTF-8, which the umlauts in the labels need.
    auto text = [&row](const char *name, const char *value) {
        row(name, name, "text", QString::fromUtf8(value));
    };

    row("window style", "MainWindow", "styleSheet",
        "QWidget#centralwidget {\n    background-color: white;\n}");
    row("central style", "centralwidget", "styleSheet", "");
    row("menubar style", "menubar", "styleSheet", "");

    row("Verbindung title", "groupBoxVerbindung", "title", "Verbindung");
    row("Verbindung style", "groupBoxVerbindung", "styleSheet", groupBoxStyleSheet);
    row("Konfiguration title", "groupBoxKonfiguration", "title", "Konfiguration");
    row("Konfiguration style", "groupBoxKonfiguration", "styleSheet", groupBoxStyleSheet);

    text("label", "");
    row("logo minimum", "label", "minimumSize", QSize(0, 0));
    row("logo maximum", "label", "maximumSize", QSize(143, 31));
    row("logo scaled", "label", "scaledContents", true);

    text("L_Serialport", "COM Port:");
    row("L_Serialport style", "L_Serialport", "styleSheet", "");
    row("C_Port minimum", "C_Port", "minimumSize", QSize(80, 0));
    // The port list is expected to be still empty at this point, so filling it during construction
    // would break this row on a machine where ports are found.
    row("C_Port items", "C_Port", "count", 0);
    text("C_Refresh", "");
    row("C_Refresh tip", "C_Refresh", "toolTip",
        "<html><head/><body><p>Liste aktualisieren</p></body></html>");
    text("C_Verbinden", "Verbinden");
    row("C_Verbinden icon size", "C_Verbinden", "iconSize", QSize(24, 24));
    row("C_Verbinden default", "C_Verbinden", "default", false);
    row("C_Verbinden style", "C_Verbinden", "styleSheet", "");

    text("pushButtonReadSettings", "Einstellungen einlesen");
    // The form gives the read button no tip; the window's own names its key.
    row("read tip", "pushButtonReadSettings", "toolTip", "Einstellungen einlesen (Alt+E)");
    text("labelFirmware", "Firmware Version");
    row("firmware read-only", "lineEditFirmware", "readOnly", true);
    // 16777215 is Qt's default maximum for a widget dimension and means no limit. The field is
    // thus restricted to 75 in width and free in height; the help button below follows the same
    // pattern with 30.
    row("firmware maximum", "lineEditFirmware", "maximumSize", QSize(75, 16777215));
    row("firmware empty", "lineEditFirmware", "text", "");
    text("label_12", "");
    text("labelProtokoll", "Protokoll");
    text("pushButtonHelp1", "?");
    row("help tip", "pushButtonHelp1", "toolTip", "Hilfe");
    row("help maximum", "pushButtonHelp1", "maximumSize", QSize(30, 16777215));
    text("pushButtonSetProtokoll", "Set");
    text("label_10", "");
    text("labelBezug", "Betriebsvolumen - 3.0.0");
    text("labelBezugZaehlerstand", "Zählerstand:");
    text("pushButtonSetBezugZaehlerstand", "Set");
    text("labelBezugImpulse", "Impulse pro m3:");
    text("pushButtonSetBezugImpulse", "Set");
    text("labelBezugWirkleistung", "m3/h");
    text("labelFunkeinstellungen", "Funkeinstellungen");
    text("labelDeviceAddress", "Geräteadresse:");
    text("pushButtonSetDeviceAddress", "Set");
    text("labelWifiChannel", "Funk Kanal:");
    text("pushButtonSetWifiChannel", "Set");
    text("labelWifiTxPower", "Funk Sendeleistung:");
    text("pushButtonSetWifiTxPower", "Set");
    text("labelWifiGain", "Funk Rx Gain:");
    text("pushButtonSetWifiGain", "Set");

    // Four decimals and the maximum below together allow seven digits before the point and four
    // after it. meterReadingInput() relies on both limits, so they have to change together.
    row("reading decimals", "doubleSpinBoxBezugZaehlerstand", "decimals", 4);
    row("reading minimum", "doubleSpinBoxBezugZaehlerstand", "minimum", 0.0);
    row("reading maximum", "doubleSpinBoxBezugZaehlerstand", "maximum", 9999999.9999);
    row("reading step", "doubleSpinBoxBezugZaehlerstand", "singleStep", 1.0);
    row("reading value", "doubleSpinBoxBezugZaehlerstand", "value", 0.0);
    row("reading editable", "doubleSpinBoxBezugZaehlerstand", "readOnly", false);
    row("flow decimals", "doubleSpinBoxBezugWirkleistung", "decimals", 2);
    row("flow minimum", "doubleSpinBoxBezugWirkleistung", "minimum", 0.0);
    row("flow maximum", "doubleSpinBoxBezugWirkleistung", "maximum", 9999999.99);
    row("flow step", "doubleSpinBoxBezugWirkleistung", "singleStep", 1.0);
    row("flow read-only", "doubleSpinBoxBezugWirkleistung", "readOnly", true);
    row("address minimum", "spinBoxDeviceAddress", "minimum", 1);
    row("address maximum", "spinBoxDeviceAddress", "maximum", 255);
    row("address step", "spinBoxDeviceAddress", "singleStep", 1);
    // deviceAddressRange() starts from this value and sets it again when it is done.
    row("address value", "spinBoxDeviceAddress", "value", 1);
}

void tst_MainWindowForm::properties()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, value);

    // findChild searches below an object and never returns the object itself, so the window needs
    // its own branch.
    QObject *object = name == QLatin1String("MainWindow") ? window.get() : window->findChild<QObject *>(name);
    QVERIFY2(object, qPrintable(name));
    const QVariant actual = object->property(property.constData());
    // property() returns an invalid QVariant for a name the object doesn't know. A misspelt
    // property is reported here by name instead of as a puzzling difference in values.
    QVERIFY2(actual.isValid(), property.constData());
    QCOMPARE(actual, value);
}

void tst_MainWindowForm::comboItems_data()
{
    QTest::addColumn<QStringList>("items");

    QTest::newRow("comboBoxProtokoll")
        << QStringList{"PROTOCOL_OBIS_ASCII_BIDIREKTIONAL", "PROTOCOL_OBIS_ASCII_BIDIREKTIONAL_FIX",
                       "PROTOCOL_OBIS_ASCII_UNIDIREKTIONAL"};
    QTest::newRow("comboBoxBezugImpulse")
        << QStringList{"10", "100", "200", "300", "400", "500", "600", "700", "800", "900", "1000"};
    // The channel number is one more than the entry's index, and the frequency rises by 1 MHz per
    // channel: index 4 is channel 5 at 2.410 GHz. In the two lists below, the leading number
    // equals the index.
    QTest::newRow("comboBoxWifiChannel")
        << QStringList{"1 - 2.406 GHz", "2 - 2.407 GHz", "3 - 2.408 GHz", "4 - 2.409 GHz", "5 - 2.410 GHz",
                       "6 - 2.411 GHz", "7 - 2.412 GHz", "8 - 2.413 GHz", "9 - 2.414 GHz"};
    QTest::newRow("comboBoxWifiTxPower")
        << QStringList{"0 - niedrig", "1 - mittel", QString::fromUtf8("2 - höher"), "3 - maximal"};
    QTest::newRow("comboBoxWifiGain") << QStringList{"0 - normal", "1 - hoch"};
}

void tst_MainWindowForm::comboItems()
{
    QFETCH(QStringList, items);

    auto *combo = find<QComboBox>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(combo);
    QStringList actual;
    for (int i = 0; i < combo->count(); ++i) {
        actual << combo->itemText(i);
        // The entries carry text alone. Code that reads a selection has the text and the index to
        // go by, not an item's data.
        QVERIFY(combo->itemIcon(i).isNull());
        QVERIFY(!combo->itemData(i).isValid());
    }
    QCOMPARE(actual, items);
    QCOMPARE(combo->currentIndex(), 0);
    QVERIFY(!combo->isEditable());
}

void tst_MainWindowForm::alignment_data()
{
    QTest::addColumn<int>("alignment");

    // Converted to int for the same reason as the size policies: the column is declared as int and
    // the streamed type must match.
    const int right = Qt::AlignRight | Qt::AlignVCenter;
    QTest::newRow("label") << int(Qt::AlignLeft | Qt::AlignVCenter);
    QTest::newRow("lineEditFirmware") << right;
    for (const char *name : {"labelBezugZaehlerstand", "labelBezugImpulse", "labelBezugWirkleistung",
                             "labelDeviceAddress", "labelWifiChannel", "labelWifiTxPower", "labelWifiGain"})
        QTest::newRow(name) << right;
}

void tst_MainWindowForm::alignment()
{
    QFETCH(int, alignment);

    QWidget *widget = find(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(widget);
    // QLabel and QLineEdit each have their own alignment() with no common base that offers it, so
    // the type is tried in turn. Another kind of widget in the table ends in a failure rather than
    // being compared with an empty alignment.
    Qt::Alignment actual;
    if (auto *label = qobject_cast<QLabel *>(widget))
        actual = label->alignment();
    else if (auto *edit = qobject_cast<QLineEdit *>(widget))
        actual = edit->alignment();
    else
        QFAIL("no alignment");
    QCOMPARE(int(actual), alignment);
}

void tst_MainWindowForm::boldHeadingsOnly()
{
    const QStringList headings = {"labelFirmware", "labelProtokoll", "labelBezug", "labelFunkeinstellungen"};
    for (QLabel *label : window->findChildren<QLabel *>()) {
        const bool heading = headings.contains(label->objectName());
        // Checked in both directions: a listed heading must be bold and any other label must not
        // be. A label's font includes what it inherits, so a bold font set on a group box would
        // show up here through its plain labels.
        QVERIFY2(label->font().bold() == heading, qPrintable(label->objectName()));
        if (heading)
            QCOMPARE(int(label->font().weight()), int(QFont::Bold)); // 75 on Qt 5, 700 on Qt 6
    }
    // The window itself must keep the application's default font, which shows that the bold weight
    // is set further down and not inherited from the top.
    QCOMPARE(window->font(), QApplication::font(window.get()));
}

void tst_MainWindowForm::icons_data()
{
    QTest::addColumn<QString>("resource");

    QTest::newRow("MainWindow") << ":/Preferences.ico";
    QTest::newRow("C_Refresh") << ":/Refresh2.ico";
    QTest::newRow("C_Verbinden") << ":/Disconnect.ico";
    QTest::newRow("label") << ":/TN.png";
}

void tst_MainWindowForm::icons()
{
    QFETCH(QString, resource);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    // Checked first because a missing resource would leave the expected image empty, and two empty
    // images compare as equal.
    QVERIFY2(QFile::exists(resource), qPrintable(resource));
    if (name == QLatin1String("label")) {
        auto *label = find<QLabel>(name);
        // The tag argument selects the overload that returns the pixmap by value instead of as a
        // pointer.
        const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
        QVERIFY(!pixmap.isNull());
        // Images in different pixel formats don't compare as equal even if they look the same. The
        // file's image is therefore converted to the format the pixmap came back in.
        QCOMPARE(pixmap.toImage(), QImage(resource).convertToFormat(pixmap.toImage().format()));
        return;
    }
    const QIcon icon =
        name == QLatin1String("MainWindow") ? window->windowIcon() : find<QPushButton>(name)->icon();
    QVERIFY(!icon.isNull());
    QCOMPARE(iconImage(icon), iconImage(QIcon(resource)));
}

void tst_MainWindowForm::menus()
{
    auto *menubar = find<QMenuBar>("menubar");
    auto *datei = find<QMenu>("menuDatei");
    auto *extras = find<QMenu>("menuExtras");
    auto *beenden = window->findChild<QAction *>("actionBeenden");
    auto *firmware = window->findChild<QAction *>("actionFirmware_Update");
    QVERIFY(menubar && datei && extras && beenden && firmware);

    // QMainWindow creates an empty menu bar or status bar when asked for one it doesn't have.
    // Comparing with the named widgets proves that the form's own bars are installed.
    QCOMPARE(window->menuBar(), menubar);
    QCOMPARE(window->statusBar(), find<QStatusBar>("statusbar"));
    QCOMPARE(window->centralWidget(), find("centralwidget"));

    QCOMPARE(menubar->actions(), (QList<QAction *>{datei->menuAction(), extras->menuAction()}));
    QCOMPARE(datei->title(), QStringLiteral("Datei"));
    QCOMPARE(extras->title(), QStringLiteral("Extras"));
    QCOMPARE(datei->actions(), QList<QAction *>{beenden});
    // The design's entry first, the guided update beside it, then the settings' backup entries and the live
    // readings.
    auto *guided = window->findChild<QAction *>("actionFirmware_Update_mit_Sicherung");
    auto *save = window->findChild<QAction *>("actionEinstellungen_sichern");
    auto *restore = window->findChild<QAction *>("actionEinstellungen_wiederherstellen");
    auto *live = window->findChild<QAction *>("actionMesswerte");
    QVERIFY(guided && save && restore && live);
    const QList<QAction *> extrasActions = extras->actions();
    // Seven entries are two updates, a separator, two backup entries, another separator and the
    // live readings. The size is checked before the positions, since at() must not be called with
    // an index beyond the end.
    QCOMPARE(extrasActions.size(), 7);
    QCOMPARE(extrasActions.mid(0, 2), (QList<QAction *>{firmware, guided}));
    QVERIFY(extrasActions.at(2)->isSeparator());
    QCOMPARE(extrasActions.mid(3, 2), (QList<QAction *>{save, restore}));
    QVERIFY(extrasActions.at(5)->isSeparator());
    QCOMPARE(extrasActions.at(6), live);
    QCOMPARE(guided->text(), QStringLiteral("Firmware-Update mit Sicherung…"));
    QCOMPARE(save->text(), QStringLiteral("Einstellungen sichern…"));
    QCOMPARE(restore->text(), QStringLiteral("Einstellungen wiederherstellen…"));
    QCOMPARE(live->text(), QStringLiteral("Messwerte"));
    // Saving and restoring need a connected device; the guided update and the live readings find their own.
    QVERIFY(guided->isEnabled());
    // These states hold for a window without a connection. Enabling the settings group by hand in
    // initTestCase() must not have switched the two entries on.
    QVERIFY(!save->isEnabled());
    QVERIFY(!restore->isEnabled());
    QVERIFY(live->isEnabled());

    for (QAction *action : {beenden, firmware}) {
        QCOMPARE(action->parent(), window.get());
        QVERIFY(action->icon().isNull());
        QVERIFY(action->shortcut().isEmpty());
        QVERIFY(action->isEnabled());
    }
    QCOMPARE(beenden->text(), QStringLiteral("Beenden"));
    QCOMPARE(firmware->text(), QStringLiteral("Firmware Update"));
}

void tst_MainWindowForm::deviceAddressRange()
{
    auto *spin = find<QSpinBox>("spinBoxDeviceAddress");
    QVERIFY(spin);
    QCOMPARE(spin->value(), 1);

    // Values set by code are clamped to the nearest limit: 0 becomes 1 and 256 becomes 255. Typed
    // values are handled differently, as the next steps show.
    spin->setValue(0);
    QCOMPARE(spin->value(), 1);
    spin->setValue(256);
    QCOMPARE(spin->value(), 255);

    // Typing: a third digit that would pass 255 is refused; 0 does not stick.
    typeInto(spin, "256");
    QCOMPARE(spin->value(), 25);
    typeInto(spin, "0");
    QTest::keyClick(spin, Qt::Key_Return);
    // A typed 0 is below the minimum but might still be the start of an entry, so it stays in the
    // field until Return. The spin box then falls back to its last valid value, the 25 from the
    // step before, and not to the minimum.
    QCOMPARE(spin->value(), 25);
    // Later tests use the same window, so the starting value is put back.
    spin->setValue(1);
}

void tst_MainWindowForm::meterReadingInput()
{
    auto *spin = find<QDoubleSpinBox>("doubleSpinBoxBezugZaehlerstand");
    QVERIFY(spin);
    // The separator is taken from the spin box's own locale, because a comma or a point is
    // accepted depending on the system the test runs on.
    const QString point = spin->locale().decimalPoint();

    typeInto(spin, "1234567" + point + "12345");
    // The fifth decimal, 5, is refused, so the text ends in 1234 and is not rounded.
    QCOMPARE(spin->text(), "1234567" + point + "1234");
    QCOMPARE(spin->value(), 1234567.1234);

    // An eighth integer digit is refused as well.
    typeInto(spin, "99999999");
    // Seven nines fit under the maximum of 9999999.9999; the eighth would make 99999999 and is
    // dropped, leaving 9999999.
    QCOMPARE(spin->value(), 9999999.0);

    spin->setValue(1e9);
    QCOMPARE(spin->value(), 9999999.9999);
    spin->setValue(0);
}

void tst_MainWindowForm::flowIsReadOnly()
{
    auto *spin = find<QDoubleSpinBox>("doubleSpinBoxBezugWirkleistung");
    QVERIFY(spin);
    // Read-only stops the user, not the program: setValue still works, which is how a reading can
    // be displayed.
    spin->setValue(12.5);
    typeInto(spin, "3");
    QTest::keyClick(spin, Qt::Key_Up);
    QTest::keyClick(spin, Qt::Key_PageDown);
    // Had the keys worked, typing would have changed the number, Up would have added the step of 1
    // and Page Down would have taken off ten steps. An unchanged 12.5 rules out each of these.
    QCOMPARE(spin->value(), 12.5);
    spin->setValue(0);
}

// Each widget joins its parent's children when it is created, so walking the tree parent first, children in
// their order, meets the widgets in the order they were made. (The focus chain no longer shows it: the tab
// order follows the reading order.)
static void collectInCreationOrder(const QObject *parent, QStringList &order)
{
    // The walk descends into every child, listed or not, because a listed widget may sit below one
    // that isn't. The name filter keeps out menus and Qt's internal helpers.
    for (const QObject *child : parent->children()) {
        if (child->isWidgetType() && widgetCreationOrder.contains(child->objectName()))
            order << child->objectName();
        collectInCreationOrder(child, order);
    }
}

void tst_MainWindowForm::creationOrder()
{
    QStringList order;
    collectInCreationOrder(window.get(), order);
    QCOMPARE(order, widgetCreationOrder);
}

void tst_MainWindowForm::tabOrder()
{
    // A fresh window keeps this test independent of where earlier tests left the focus. Its
    // settings group must be enabled too, since Tab skips disabled widgets.
    MainWindow mainWindow;
    mainWindow.findChild<QWidget *>("groupBoxKonfiguration")->setEnabled(true);
    mainWindow.show();
    QApplication::setActiveWindow(&mainWindow);
    QVERIFY(QTest::qWaitForWindowActive(&mainWindow));

    // Reading order: top to bottom, each row left to right, and round again.
    const QStringList expected = {"C_Port",
                                  "C_Refresh",
                                  "C_Verbinden",
                                  "pushButtonReadSettings",
                                  "lineEditFirmware",
                                  "comboBoxProtokoll",
                                  "pushButtonHelp1",
                                  "pushButtonSetProtokoll",
                                  "doubleSpinBoxBezugZaehlerstand",
                                  "pushButtonSetBezugZaehlerstand",
                                  "comboBoxBezugImpulse",
                                  "pushButtonSetBezugImpulse",
                                  "doubleSpinBoxBezugWirkleistung",
                                  "spinBoxDeviceAddress",
                                  "pushButtonSetDeviceAddress",
                                  "comboBoxWifiChannel",
                                  "pushButtonSetWifiChannel",
                                  "comboBoxWifiTxPower",
                                  "pushButtonSetWifiTxPower",
                                  "comboBoxWifiGain",
                                  "pushButtonSetWifiGain",
                                  "C_Port"};

    // Tabbing starts at the first expected entry. Read-only fields remain tab stops, so the
    // firmware version and the flow value appear in the list.
    mainWindow.findChild<QWidget *>("C_Port")->setFocus(Qt::TabFocusReason);
    QStringList visited{focusOwner(QApplication::focusWidget())->objectName()};
    // The expected list ends with C_Port again, so its 22 names take 21 presses and prove that the
    // chain closes. The loop is bounded by the list's length, not by a return to the start, so a
    // wrong chain can't keep it running.
    while (visited.size() < expected.size()) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focused = focusOwner(QApplication::focusWidget());
        visited << (focused ? focused->objectName() : QStringLiteral("<none>"));
    }
    QCOMPARE(visited, expected);
}

// Where a widget's layout places its items: the widget's contents less the layout's margins.
static QRect layoutArea(const QWidget *widget)
{
    // The result is in the widget's own coordinates, the same ones geometry() uses for its direct
    // children, so their edges can be compared without mapping. The widget must have a layout.
    return widget->contentsRect().marginsRemoved(widget->layout()->contentsMargins());
}

void tst_MainWindowForm::resizeGivesSpaceToSpacers()
{
    MainWindow mainWindow;
    mainWindow.show();
    // Being exposed is enough here, as no keys are sent. The sizes below are read after this wait,
    // when the first layout has taken place.
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));

    auto *central = mainWindow.findChild<QWidget *>("centralwidget");
    auto *logo = mainWindow.findChild<QWidget *>("label");
    auto *connection = mainWindow.findChild<QWidget *>("groupBoxVerbindung");
    auto *connect = mainWindow.findChild<QWidget *>("C_Verbinden");
    auto *configuration = mainWindow.findChild<QWidget *>("groupBoxKonfiguration");
    auto *readSettings = mainWindow.findChild<QWidget *>("pushButtonReadSettings");
    auto *lastRow = mainWindow.findChild<QWidget *>("pushButtonSetWifiGain");

    const QSize before = mainWindow.size();
    // Measured relative to the settings group, so a move of the whole group doesn't count, just a
    // shift of the row inside it.
    const int lastRowY = lastRow->mapTo(configuration, QPoint()).y();
    const int configurationHeight = configuration->height();
    const int connectionHeight = connection->height();

    mainWindow.resize(before + QSize(300, 250));
    // The window system may apply a resize later, so the size is polled. Pending events are then
    // processed so that the nested layouts have settled before positions are read.
    QTRY_COMPARE(mainWindow.size(), before + QSize(300, 250));
    QApplication::processEvents();

    // Logo and connect button stay at the right, the read button at the left. The area is taken from the
    // widgets, not from the layouts' cached geometry: a layout request still pending (a late font or
    // size-hint change) empties that cache while the widgets keep their places.
    QCOMPARE(logo->geometry().right(), layoutArea(central).right());
    QCOMPARE(connect->geometry().right(), layoutArea(connection).right());
    QCOMPARE(readSettings->geometry().left(), layoutArea(configuration).left());
    // With the left edge fixed and the width still at its size hint, the button has taken none of
    // the 300 extra pixels; the spacer beside it has.
    QCOMPARE(readSettings->width(), readSettings->sizeHint().width());
    // The extra height goes below the settings grid, not between its rows or into the connection group.
    QCOMPARE(configuration->height(), configurationHeight + 250);
    // The settings group must gain exactly the 250 added pixels, so neither the connection group
    // nor the logo row may grow. The unchanged position of the last row shows that the gain lies
    // below the grid.
    QCOMPARE(connection->height(), connectionHeight);
    QCOMPARE(lastRow->mapTo(configuration, QPoint()).y(), lastRowY);
    QVERIFY(logo->width() <= 143 && logo->height() <= 31);
}

// Supplies main() with a QApplication, which widgets need. The moc file is included afterwards
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(tst_MainWindowForm)
#include "tst_mainwindowform.moc"
