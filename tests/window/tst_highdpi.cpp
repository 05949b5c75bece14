// The real tool on an X server (Xvfb) at 96 and 192 dpi, with Qt's scale factor and with a desktop's Xft.dpi:
// on a high-density screen the window keeps its physical size, so it covers twice the device pixels, no text
// is cut short, and the firmware dialog shows its picture at the screen's density.
#include <QtTest>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>

namespace {

// An X server of the test's own on the first free display. With -displayfd it takes the display itself and
// writes the number once it listens (xvfb-run -a picks a number before the server starts, and two runs at
// once may pick the same). -noreset: the server would drop the root window's resources when their setter,
// its only client then, disconnects.
class XServer
{
public:
    explicit XServer(const QProcessEnvironment &environment) { m_server.setProcessEnvironment(environment); }
    ~XServer()
    {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    bool start(int dpi)
    {
        m_server.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1600x1400x24"), QStringLiteral("-dpi"),
                        QString::number(dpi), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-noreset")});
        if (!m_server.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!m_server.canReadLine()) {
            if (m_server.state() != QProcess::Running || clock.elapsed() > 60000)
                return false;
            m_server.waitForReadyRead(100);
        }
        m_display = QStringLiteral(":") + QString::fromLatin1(m_server.readLine().trimmed());
        return m_display.size() > 1;
    }
    QString display() const { return m_display; }
    QString errors() { return QString::fromLocal8Bit(m_server.readAllStandardError()); }

private:
    QProcess m_server;
    QString m_display;
};

} // namespace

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

    // The tool alone gets the probe; the X server and xprop run without the test's preloads.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_PRELOAD"));
    environment.remove(QStringLiteral("QT_SCALE_FACTOR"));
    environment.remove(QStringLiteral("QT_AUTO_SCREEN_SCALE_FACTOR"));
    environment.remove(QStringLiteral("QT_SCREEN_SCALE_FACTORS"));
    environment.remove(QStringLiteral("QT_FONT_DPI"));
    XServer server(environment);
    QVERIFY2(server.start(dpi), qPrintable(server.errors()));
    environment.insert(QStringLiteral("DISPLAY"), server.display());

    // The resource as xrdb leaves it on the root window, set before the tool starts.
    if (xftDpi) {
        QProcess xprop;
        xprop.setProcessEnvironment(environment);
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("RESOURCE_MANAGER"),
                     QStringLiteral("8s"), QStringLiteral("-set"), QStringLiteral("RESOURCE_MANAGER"),
                     QStringLiteral("Xft.dpi:\t%1").arg(xftDpi)});
        QVERIFY2(xprop.waitForFinished(60000), "xprop did not end within 60 s");
        QVERIFY2(xprop.exitStatus() == QProcess::NormalExit && xprop.exitCode() == 0,
                 xprop.readAllStandardError().constData());
    }

    QProcessEnvironment toolEnvironment = environment;
    toolEnvironment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VELTRANA_SCALEPROBE));
    toolEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (!scaleFactor.isEmpty())
        toolEnvironment.insert(QStringLiteral("QT_SCALE_FACTOR"), scaleFactor);
    QProcess tool;
    tool.setProcessEnvironment(toolEnvironment);
    tool.setProcessChannelMode(QProcess::SeparateChannels);
    tool.start(QStringLiteral(VELTRANA_TOOL), QStringList());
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
