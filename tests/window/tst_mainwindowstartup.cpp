// The main window right after construction, and the two ways the event loop ends.
#include "mainwindow.h"

#include <QtTest>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

// Builds a fresh MainWindow in each test, so no state passes from one to the next. Widgets and
// actions are looked up by object name, which makes the names in the form part of what is checked.
// Tests that read geometry or visibility show the window and wait until it is exposed; the others
// read properties that already hold before it is shown. The last test runs the application's real
// event loop, once for each row of its data slot.
class tst_MainWindowStartup : public QObject
{
    Q_OBJECT

private slots:
    void title();
    void statusBarLabels();
    void enabledState();
    void connectButtonShowsDisconnected();
    void everyWidgetVisible();
    void eventLoopEndsWithZero_data();
    void eventLoopEndsWithZero();
};

void tst_MainWindowStartup::title()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Talvenor Elektronik - Veltrana Configtool v.1.04"));
    QCOMPARE(window.size(), QSize(575, 621));
}

void tst_MainWindowStartup::statusBarLabels()
{
    MainWindow window;
    QStatusBar *bar = window.statusBar();
    QVERIFY(!bar->isSizeGripEnabled());

    // findChildren() returns children in the order of the parent's list, so the indices below
    // depend on the connection label coming first. The size check must stay ahead of at(0) and
    // at(1).
    const QList<QLabel *> labels = bar->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), 2);
    QLabel *connection = labels.at(0);
    QLabel *status = labels.at(1);

    QCOMPARE(connection->text(), QStringLiteral("nicht verbunden"));
    // frameStyle() is the shape or-ed with the shadow. Equality with the bare shape therefore also
    // demands no shadow bits: StyledPanel with Plain would fail.
    QCOMPARE(connection->frameStyle(), int(QFrame::StyledPanel));
    QCOMPARE(connection->styleSheet(), QString());
    QCOMPARE(status->text(), QString());
    QCOMPARE(status->frameStyle(), int(QFrame::StyledPanel));
    QCOMPARE(status->styleSheet(), QStringLiteral("color: rgb(0, 0, 255);"));

    // Permanent widgets at the right: the connection label keeps its size, the status text takes the rest.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(connection->isVisible() && status->isVisible());
    QVERIFY(connection->geometry().right() < status->geometry().left());
    QCOMPARE(connection->width(), connection->sizeHint().width());
    QVERIFY(status->geometry().right() >= bar->width() - 12);
    QVERIFY(status->width() > bar->width() / 2);
}

void tst_MainWindowStartup::enabledState()
{
    MainWindow window;
    auto *configuration = window.findChild<QGroupBox *>("groupBoxKonfiguration");
    QVERIFY(configuration);
    // A disabled group makes isEnabled() false for its children as well, so the loop below reads
    // WA_ForceDisabled, which marks a widget that was disabled explicitly.
    QVERIFY(!configuration->isEnabled());

    // Nothing inside the group is disabled on its own, so enabling the group brings all of it back.
    for (QWidget *child : configuration->findChildren<QWidget *>())
        QVERIFY2(child->testAttribute(Qt::WA_ForceDisabled) == false, qPrintable(child->objectName()));

    for (const char *name : {"groupBoxVerbindung", "C_Refresh", "C_Port", "C_Verbinden", "L_Serialport"})
        QVERIFY2(window.findChild<QWidget *>(name)->isEnabled(), name);
    for (const char *name : {"actionBeenden", "actionFirmware_Update"})
        QVERIFY2(window.findChild<QAction *>(name)->isEnabled(), name);
    QCOMPARE(window.findChild<QLineEdit *>("lineEditFirmware")->text(), QString());
}

void tst_MainWindowStartup::connectButtonShowsDisconnected()
{
    MainWindow window;
    auto *button = window.findChild<QPushButton *>("C_Verbinden");
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Verbinden"));
    const QIcon expected(QStringLiteral(":/Disconnect.ico"));
    QVERIFY(!expected.isNull());
    // QIcon has no equality operator, so both icons are rendered at the same size and compared
    // pixel by pixel.
    QCOMPARE(button->icon().pixmap(24, 24).toImage(), expected.pixmap(24, 24).toImage());
    // Keeps the comparison above meaningful: it fails if both resources look alike, and also if
    // neither renders, since two null images are equal.
    QVERIFY(button->icon().pixmap(24, 24).toImage() !=
            QIcon(QStringLiteral(":/Connect.ico")).pixmap(24, 24).toImage());
}

void tst_MainWindowStartup::everyWidgetVisible()
{
    // The variant rule hides controls only after an identification; at start everything shows.
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (QWidget *widget : window.findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || name.startsWith(QLatin1String("menu")))
            continue;
        if (name == QLatin1String("menubar"))
            continue;
        // isVisible() needs every ancestor visible too, so one hidden container fails through its
        // named children. The disabled configuration group still passes.
        QVERIFY2(widget->isVisible(), qPrintable(name));
    }
}

void tst_MainWindowStartup::eventLoopEndsWithZero_data()
{
    QTest::addColumn<bool>("viaMenu");
    QTest::newRow("Beenden") << true;
    QTest::newRow("window closed") << false;
}

void tst_MainWindowStartup::eventLoopEndsWithZero()
{
    QFETCH(bool, viaMenu);

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // If nothing ends the loop, this does, with a code the test rejects.
    QTimer fallback;
    fallback.setSingleShot(true);
    connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    fallback.start(5000);

    // Queued for the running loop: an exit requested before exec() has started would have no
    // effect, and the test would then wait for the fallback.
    QTimer::singleShot(0, &window, [&window, viaMenu] {
        if (viaMenu)
            window.findChild<QAction *>("actionBeenden")->trigger();
        else
            window.close();
    });
    const int result = QCoreApplication::exec();
    fallback.stop();
    QCOMPARE(result, 0);
}

QTEST_MAIN(tst_MainWindowStartup)
#include "tst_mainwindowstartup.moc"
