// veltrana-cli list, flash and monitor as scripts run them, against simulated devices and bootloaders on fake
// adapters. tty names: ttyUSB210-219.
#include "clirig.h"
#include "fwtestsupport.h"
#include "serialtalk.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Reads the file afresh on each call and returns an empty array if it cannot be opened, without
// failing by itself. flashRefusesBadFile changes the second record, so the sample must hold at
// least two.
QByteArray sampleImage()
{
    QFile file(QStringLiteral(VELTRANA_SAMPLE_HEX));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test builds its own CliRig, plugs simulated ports into it and starts the tool as a separate
// process, then checks the exit code, both output streams and what the simulated end received. The
// exit codes expected here are 0 for success, 1 for a run that was interrupted or heard nothing,
// and 2 for a refused file or an absent D2XX layer. Some tests use the same tty name, such as
// ttyUSB218, so they must not run side by side.
class TestCliFlashMonitor : public QObject
{
    Q_OBJECT

private slots:
    void listFindsOnlyVeltranaAdapters()
    {
        CliRig rig;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB210"), SimDevice::State()));
        // Differs from the first adapter by the name in the last argument, which must be enough to
        // keep it off the list.
        QVERIFY(
            rig.plugDevice(QStringLiteral("ttyUSB211"), SimDevice::State(), QStringLiteral("OTHER_METER")));
        const CliRig::Run run = CliRig::run({"list", "--json"});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QJsonArray ports = QJsonDocument::fromJson(run.out).array();
        QCOMPARE(ports.size(), 1);
        const QJsonObject port = ports.first().toObject();
        QCOMPARE(port.value("port").toString(), QStringLiteral("ttyUSB210"));
        QCOMPARE(port.value("serial_number").toString(), QStringLiteral("FT000210"));
        QCOMPARE(port.value("description").toString(), QStringLiteral("TALVENOR GAS"));

        const CliRig::Run text = CliRig::run({"list"});
        QCOMPARE(text.exitCode, 0);
        // The filter has to hold for the plain text form too, not just for the JSON.
        QVERIFY2(text.out.contains("ttyUSB210") && !text.out.contains("ttyUSB211"), text.out.constData());
    }

    void listWithoutD2xxLayer()
    {
        // A matching device is plugged in, so the empty output below cannot come from there being
        // nothing to find.
        CliRig rig;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB212"), SimDevice::State()));
        // The tool alone in a folder: no D2XX layer beside it.
        QTemporaryDir dir;
        const QString lonely = dir.filePath(QStringLiteral("veltrana-cli"));
        QVERIFY(QFile::copy(CliRig::tool(), lonely));
        // Both commands must fail alike: nothing on standard output that a script could take for
        // an empty result, and a single error line naming the library.
        for (const QStringList &args : {QStringList{"list"}, QStringList{"info", "--all"}}) {
            const CliRig::Run run = CliRig::run(args, 30000, lonely);
            QCOMPARE(run.exitCode, 2);
            QVERIFY(run.out.isEmpty());
            QCOMPARE(run.errLines().size(), 1);
            QVERIFY2(run.err.contains("ftd2xx"), run.err.constData());
        }
    }

    // Two devices at once: each gets the whole image from a worker of its own.
    void flashSampleImage()
    {
        CliRig rig;
        const QStringList ports{"ttyUSB213", "ttyUSB218"};
        QList<SimBootloader *> boots;
        // Waiting in their bootloaders, silent: flashed only when no backup is wanted.
        QStringList args{"flash", "--allow-no-backup"};
        for (const QString &port : ports) {
            SimBootloader *boot = rig.plugBootloader(port);
            QVERIFY(boot);
            // Stands in for the key press: the bootloader announces itself once the tool opens the
            // port, so the run needs no user.
            boot->setAnnounceWhenOpened(true);
            boot->start();
            // Kept in the order of ports, so that index i means the same device in both lists
            // further down.
            boots << boot;
            // The option is repeated for each device, giving "--port ttyUSB213 --port ttyUSB218"
            // with the image file last.
            args << "--port" << port;
        }
        args << QStringLiteral(VELTRANA_SAMPLE_HEX);
        const CliRig::Run run = CliRig::run(args);
        QVERIFY2(run.exitCode == 0, run.err.constData() + QByteArray(" / ") + run.out);
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        const QString out = QString::fromUtf8(run.out);
        // Two workers write to the same output and their lines may mix, so each line is looked for
        // by its port prefix and not by its position.
        for (int i = 0; i < ports.size(); ++i) {
            const QString &port = ports.at(i);
            QVERIFY2(out.contains(port + ": Halten Sie beide Tasten"), qPrintable(out)); // the keys hint
            // Plain progress lines, not on a terminal.
            QVERIFY2(out.contains(port + ": 100 %\n"), qPrintable(out));
            QVERIFY2(out.contains(port + ": Update erfolgreich abgeschlossen.\n"), qPrintable(out));
            QCOMPARE(boots.at(i)->receivedLines(), fwtest::recordsOf(sampleImage()));
            QCOMPARE(boots.at(i)->restarts(), 1);
            QVERIFY(line::portIsFree(port));
        }
    }

    void flashRefusesBadFile()
    {
        CliRig rig;
        SimBootloader *boot = rig.plugBootloader(QStringLiteral("ttyUSB214"));
        QVERIFY(boot);
        boot->setAnnounceWhenOpened(true);
        boot->start();
        QTemporaryDir dir;
        QList<QByteArray> lines = fwtest::recordsOf(sampleImage());
        // Swapping the last digit for '0', or for '1' if it already is '0', changes it in every
        // case: an ending of 3C becomes 30, and A0 becomes A1. Index 1 is the second record, hence
        // "Zeile 2" in the expected message.
        lines[1][lines[1].size() - 1] = lines[1].endsWith('0') ? '1' : '0'; // checksum of line 2 broken
        const QString bad =
            fwtest::writeFile(dir.filePath(QStringLiteral("bad.hex")), lines.join("\r\n") + "\r\n");
        const CliRig::Run run = CliRig::run({"flash", "--port", "ttyUSB214", bad});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.contains("Zeile 2"), run.err.constData());
        // Leaves time for stray bytes to reach the log; checked at once, an empty log would prove
        // little.
        QThread::msleep(200);
        QVERIFY(boot->receivedLog().isEmpty()); // the port was never opened: no announcement was asked for
        QVERIFY(line::portIsFree(QStringLiteral("ttyUSB214")));
    }

    void flashStopsOnInterrupt_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::newRow("one device") << QStringList{"ttyUSB215"};
        // With several devices the one signal has to end every wait, and each port must report for
        // itself.
        QTest::newRow("three devices") << QStringList{"ttyUSB215", "ttyUSB218", "ttyUSB219"};
    }

    void flashStopsOnInterrupt()
    {
        QFETCH(QStringList, ports);
        CliRig rig;
        QList<SimBootloader *> boots;
        QStringList args{"flash", "--allow-no-backup"};
        for (const QString &port : ports) {
            SimBootloader *boot = rig.plugBootloader(port);
            QVERIFY(boot);
            boot->start(); // never announces: the user has not pressed the keys yet
            boots << boot;
            args << "--port" << port;
        }
        args << QStringLiteral(VELTRANA_SAMPLE_HEX);
        // Driven through QProcess directly, because the signal has to be sent while the tool is
        // still running.
        QProcess process;
        process.start(CliRig::tool(), args);
        QVERIFY(process.waitForStarted());
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        // Output may arrive in pieces, so it is gathered until there are as many hints as ports.
        // After 10 s the loop gives up and the comparison below shows the count reached.
        while (out.count("Halten Sie") < ports.size() && clock.elapsed() < 10000) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
        }
        QCOMPARE(out.count("Halten Sie"), ports.size()); // one keys hint each
        // All ports must be held now; otherwise finding them free after the exit would not show
        // that the tool released them.
        for (const QString &port : ports)
            QVERIFY(!line::portIsFree(port));
        // The bootloaders never announce: only the interrupt ends the wait.
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(60000));
        // A process killed by SIGINT itself would count as CrashExit, so this demands that the
        // tool catches the signal and exits in its own way.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QByteArray err = process.readAllStandardError();
        for (int i = 0; i < ports.size(); ++i) {
            QVERIFY2(err.contains(ports.at(i).toUtf8() + " (" +
                                  DeviceBench::adapterNamed(ports.at(i)).serial.toUtf8() + "): abgebrochen"),
                     err.constData());
            QVERIFY(line::portIsFree(ports.at(i)));
            // No image record may have gone out before the interrupt.
            QVERIFY(boots.at(i)->receivedLines().isEmpty());
        }
    }

    void monitorTelegrams()
    {
        CliRig rig;
        SimDevice::State state;
        state.protocol = 2;
        // 321.125 is 321 + 1/8 and 1.5 is 1 + 1/2, so a double holds both exactly and no rounding
        // blurs the comparison.
        state.meterReading = 321.125;
        state.flow = 1.5;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB216"), state));
        const CliRig::Run run =
            CliRig::run({"monitor", "--port", "ttyUSB216", "--count", "2", "--json"}, 30000);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // Unlike "list --json", which prints one array, this is one object per line. Without
        // trimmed() the final newline would add an empty third element to the split.
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        for (const QByteArray &line : lines) {
            const QJsonObject telegram = QJsonDocument::fromJson(line).object();
            QCOMPARE(telegram.value("port").toString(), QStringLiteral("ttyUSB216"));
            // The time changes with each run, so only its format is checked.
            QVERIFY(QDateTime::fromString(telegram.value("time").toString(), Qt::ISODateWithMs).isValid());
            QCOMPARE(telegram.value("identification").toString(), QStringLiteral("TNV5Veltrana"));
            const QJsonArray values = telegram.value("values").toArray();
            // The order is part of the check: meter reading first, flow second.
            QCOMPARE(values.size(), 2);
            QCOMPARE(values.at(0).toObject().value("code").toString(), QStringLiteral("3.0.0"));
            QCOMPARE(values.at(0).toObject().value("value").toDouble(), 321.125);
            QCOMPARE(values.at(0).toObject().value("unit").toString(), QStringLiteral("m3"));
            QCOMPARE(values.at(1).toObject().value("code").toString(), QStringLiteral("1.7.0"));
            QCOMPARE(values.at(1).toObject().value("value").toDouble(), 1.5);
            QCOMPARE(values.at(1).toObject().value("unit").toString(), QStringLiteral("m3/h"));
        }
    }

    // The listener's lines (its own category) only with --verbose; the telegrams on standard output alike.
    void monitorVerbose()
    {
        CliRig rig;
        SimDevice::State state;
        state.protocol = 2;
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB218"), state));
        const QStringList args{"monitor", "--port", "ttyUSB218", "--count", "1"};
        const CliRig::Run plain = CliRig::run(args, 30000);
        QVERIFY2(plain.exitCode == 0, plain.err.constData());
        QVERIFY2(plain.err.isEmpty(), plain.err.constData());
        const CliRig::Run loud = CliRig::run(args + QStringList{"--verbose"}, 30000);
        QVERIFY2(loud.exitCode == 0, loud.err.constData());
        QVERIFY2(loud.err.contains("veltrana.telegram: ttyUSB218: "), loud.err.constData());
        QVERIFY(loud.err.contains("TNV5Veltrana"));
        // The same telegram: the lines differ only in their time stamp.
        QCOMPARE(loud.out.mid(loud.out.indexOf(' ')), plain.out.mid(plain.out.indexOf(' ')));
    }

    void monitorQuietDevice()
    {
        CliRig rig;
        SimDevice::State state;
        state.protocol = 1; // answers when asked, sends nothing by itself
        QVERIFY(rig.plugDevice(QStringLiteral("ttyUSB217"), state));
        // The timeout given here returns in the message as "in 2 s"; change both together.
        const CliRig::Run run = CliRig::run({"monitor", "--port", "ttyUSB217", "--timeout", "2"}, 30000);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.err.startsWith("ttyUSB217 (FT000217): kein Telegramm in 2 s"), run.err.constData());
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCliFlashMonitor)
#include "tst_cli_flash_monitor.moc"
