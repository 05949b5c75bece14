// The real tool on an X server (Xvfb) at 96 and 192 dpi, with Qt's scale factor and with a desktop's Xft.dpi:
// on a high-density screen the window keeps its physical size, so it covers twice the device pixels, no text
// is cut short, and the firmware dialog shows its picture at the screen's density.
#include <QtTest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>

class tst_HighDpi : public QObject
{
    Q_OBJECT

private slots:
    void windowScales_data();
    void windowScales();
};

void tst_HighDpi::windowScales_data()
{
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QString>("scaleFactor");
    QTest::addColumn<QString>("ratio");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("xftDpi"); // the desktop's Xft.dpi resource, 0: none

    const QSize designed(575, 621);
    QTest::newRow("96 dpi") << 96 << QString() << QStringLiteral("1") << designed << 0;
    QTest::newRow("192 dpi") << 192 << QString() << QStringLiteral("2") << designed * 2 << 0;
    QTest::newRow("QT_SCALE_FACTOR 2 at 96 dpi")
        << 96 << QStringLiteral("2") << QStringLiteral("2") << designed * 2 << 0;
    // A desktop's Xft.dpi wins over the screen's dots per inch.
    QTest::newRow("Xft.dpi 192 at 96 dpi") << 96 << QString() << QStringLiteral("2") << designed * 2 << 192;
    QTest::newRow("Xft.dpi 96 at 192 dpi") << 192 << QString() << QStringLiteral("1") << designed << 96;
}

void tst_HighDpi::windowScales()
{
    QFETCH(int, dpi);
    QFETCH(QString, scaleFactor);
    QFETCH(QString, ratio);
    QFETCH(QSize, size);
    QFETCH(int, xftDpi);

    // The tool alone gets the probe; the X server and its starter run without the test's preloads.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_PRELOAD"));
    environment.remove(QStringLiteral("QT_SCALE_FACTOR"));
    environment.remove(QStringLiteral("QT_AUTO_SCREEN_SCALE_FACTOR"));
    environment.remove(QStringLiteral("QT_SCREEN_SCALE_FACTORS"));
    environment.remove(QStringLiteral("QT_FONT_DPI"));
    QStringList toolEnvironment{QStringLiteral("LD_PRELOAD=" VELTRANA_SCALEPROBE),
                                QStringLiteral("QT_QPA_PLATFORM=xcb")};
    if (!scaleFactor.isEmpty())
        toolEnvironment << QStringLiteral("QT_SCALE_FACTOR=") + scaleFactor;

    // The resource as xrdb leaves it on the root window, set before the tool starts (-noreset: the server
    // would drop it when xprop, its only client then, disconnects).
    const QString resources = xftDpi ? QStringLiteral("Xft.dpi:\t%1").arg(xftDpi) : QString();
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.setProcessChannelMode(QProcess::SeparateChannels);
    tool.start(QStringLiteral("xvfb-run"),
               QStringList{
                   QStringLiteral("-a"), QStringLiteral("-s"),
                   QStringLiteral("-screen 0 1600x1400x24 -dpi %1 -noreset").arg(dpi), QStringLiteral("sh"),
                   QStringLiteral("-c"),
                   QStringLiteral("[ -z \"$0\" ] || xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "
                                  "\"$0\" || exit; exec env \"$@\""),
                   resources} +
                   toolEnvironment + QStringList{QStringLiteral(VELTRANA_TOOL)});
    QVERIFY2(tool.waitForFinished(60000), "the tool did not end within 60 s");
    const QString output = QString::fromLocal8Bit(tool.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(tool.readAllStandardError());
    QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0, qPrintable(errors));

    QStringList cut;
    QString seenRatio, seenSize, pictureRatio;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("scaleprobe ratio: ")))
            seenRatio = line.section(QLatin1String(": "), 1);
        else if (line.startsWith(QLatin1String("scaleprobe size: ")))
            seenSize = line.section(QLatin1String(": "), 1);
        else if (line.startsWith(QLatin1String("scaleprobe picture ratio: ")))
            pictureRatio = line.section(QLatin1String(": "), 1);
        else if (line.startsWith(QLatin1String("scaleprobe cut: ")))
            cut << line.section(QLatin1String(": "), 1);
    }
    QVERIFY2(!seenSize.isEmpty(), qPrintable(output + errors));
    QCOMPARE(seenRatio, ratio);
    QCOMPARE(seenSize, QStringLiteral("%1x%2").arg(size.width()).arg(size.height()));
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1String("; "))));
    QCOMPARE(pictureRatio, ratio);
}

QTEST_GUILESS_MAIN(tst_HighDpi)

#include "tst_highdpi.moc"
