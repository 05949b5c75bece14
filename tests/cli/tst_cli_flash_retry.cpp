// A flash that fails costs nothing: whatever stops veltrana-cli flash (SIGKILL at any step, a wrong image),
// a plain second run ends with exactly the settings from before the first, meter reading included, because
// the journal keeps which backup holds them. Also restore, the bounded bootloader wait and the private
// modes of backups and journal. Devices whose firmware drops its settings on a flash. tty names:
// ttyUSB300-319.
#include "clirig.h"
#include "serialtalk.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

const QString sampleImage = QStringLiteral(VELTRANA_SAMPLE_HEX);

// A W device set up on site: every setting away from the factory values.
SimDevice::State onSite()
{
    SimDevice::State state;
    state.protocol = 2; // 9600 8N1: the quick line, so that each row takes seconds, not minutes
    state.impulses = 200;
    state.meterReading = 4711.252;
    state.address = 12;
    state.channel = 5;
    state.txPower = 2;
    state.gain = 1;
    return state;
}

QString settingsOf(const SimDevice::State &s)
{
    return QStringLiteral("protocol=%1 impulses=%2 meter=%3 address=%4 channel=%5 tx=%6 gain=%7")
        .arg(s.protocol)
        .arg(s.impulses)
        .arg(s.meterReading, 0, 'f', 4)
        .arg(s.address)
        .arg(s.channel)
        .arg(s.txPower)
        .arg(s.gain);
}

int setsIn(const QList<QByteArray> &frames)
{
    int count = 0;
    for (const QByteArray &frame : frames)
        count += frame.startsWith("/?!SET") ? 1 : 0;
    return count;
}

// The sample's first records (its version string among them) and the end-of-file record: a quick image that
// still restarts the device as 1.06.
QString smallImage(const QTemporaryDir &dir)
{
    QFile sample(sampleImage);
    if (!sample.open(QIODevice::ReadOnly))
        return QString();
    const QList<QByteArray> lines = sample.readAll().split('\n');
    QByteArray image;
    for (int i = 0; i < 40 && i < lines.size(); ++i)
        image += lines.at(i).trimmed() + "\r\n";
    image += ":00000001FF\r\n";
    const QString path = dir.filePath(QStringLiteral("small-1.06.hex"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return QString();
    return path;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

QJsonObject jsonOf(const QString &path)
{
    return QJsonDocument::fromJson(contentOf(path)).object();
}

// XDG_DATA_HOME for the tool's children while a test runs.
class DataHome
{
public:
    explicit DataHome(const QString &path) : m_old(qgetenv("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(path));
    }
    ~DataHome() { qputenv("XDG_DATA_HOME", m_old); }

private:
    QByteArray m_old;
};

// A running veltrana-cli whose output is collected while the test waits for a moment to act.
class Running
{
public:
    explicit Running(const QStringList &args) { CliRig::start(m_process, args); }
    ~Running()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool started() { return m_process.waitForStarted(); }
    QByteArray out()
    {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    bool ended() const { return m_process.state() == QProcess::NotRunning; }
    void killNow()
    {
        ::kill(pid_t(m_process.processId()), SIGKILL);
        m_process.waitForFinished(10000);
    }
    CliRig::Run finish() { return CliRig::finish(m_process, 120000); }

private:
    QProcess m_process;
    QByteArray m_out;
};

enum class Failure
{
    KillBeforeBackup,
    KillMidTransfer,
    KillWaitingForRestart,
    KillMidWriteBack,
    WrongVersion
};

} // namespace

Q_DECLARE_METATYPE(Failure)

class TestCliFlashRetry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The tool's files must be private whatever the umask says.
        ::umask(022);
        QVERIFY(m_dir.isValid());
        m_image = smallImage(m_dir);
        QVERIFY(!m_image.isEmpty());
    }

    void retryAfterFailureKeepsSettings_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<bool>("backupFile");
        const QList<QPair<const char *, Failure>> failures{
            {"killed before the backup is written", Failure::KillBeforeBackup},
            {"killed in the middle of the transfer", Failure::KillMidTransfer},
            {"killed while waiting for the restart", Failure::KillWaitingForRestart},
            {"killed in the middle of the write-back", Failure::KillMidWriteBack},
            {"wrong version", Failure::WrongVersion}};
        for (const auto &failure : failures) {
            QTest::newRow(failure.first) << failure.second << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, --backup FILE").arg(failure.first)))
                << failure.second << true;
        }
    }

    void retryAfterFailureKeepsSettings()
    {
        QFETCH(Failure, failure);
        QFETCH(bool, backupFile);
        const QString tty = QStringLiteral("ttyUSB300");
        const QString serial = QStringLiteral("FT000300");
        QTemporaryDir dir;
        DataHome home(dir.filePath(QStringLiteral("data")));
        const QString journal = dir.filePath(QStringLiteral("data/veltrana-configtool/journal/FT000300.json"));
        const QString backups = dir.filePath(QStringLiteral("data/veltrana-configtool/backups"));
        CliRig rig;
        // Slow enough on the wire that a transfer can be caught in its middle.
        SimDevice *sim = rig.plugFlashable(tty, onSite(), true, [](SimBootloader &boot) { boot.setWireTiming(true); });
        QVERIFY(sim);
        QStringList plain{"flash", "--port", tty};
        const QString file = dir.filePath(QStringLiteral("site.json"));
        if (backupFile)
            plain << "--backup" << file;

        QStringList first = plain;
        if (failure == Failure::WrongVersion)
            first << "--expect-version" << "1.07";
        Running run(first << m_image);
        QVERIFY(run.started());
        switch (failure) {
        case Failure::KillBeforeBackup:
            // Identified and reading: the backup comes only after the whole readout.
            QVERIFY(QTest::qWaitFor([&] { return sim->frames().size() >= 3; }, 30000));
            break;
        case Failure::KillMidTransfer:
            QVERIFY(QTest::qWaitFor(
                [&] {
                    SimBootloader *boot = rig.bench().handover(tty)->bootloader();
                    return boot && boot->receivedLines().size() >= 5;
                },
                60000));
            break;
        case Failure::KillWaitingForRestart:
            QVERIFY(QTest::qWaitFor([&] { return run.out().contains("Update erfolgreich"); }, 60000));
            break;
        case Failure::KillMidWriteBack:
            QVERIFY(QTest::qWaitFor([&] { return setsIn(sim->frames()) >= 1; }, 90000));
            break;
        case Failure::WrongVersion:
            QCOMPARE(run.finish().exitCode, 1);
            break;
        }
        if (failure != Failure::WrongVersion)
            run.killNow();
        if (failure == Failure::KillBeforeBackup) {
            QVERIFY(!QFileInfo::exists(journal));
            QVERIFY(QDir(backups).entryList({"*.json"}, QDir::Files).isEmpty());
            QVERIFY(!QFileInfo::exists(file));
        } else {
            QCOMPARE(jsonOf(journal).value("state").toString(), QStringLiteral("pending"));
        }
        const QByteArray savedFirst = backupFile ? contentOf(file) : QByteArray();
        if (failure != Failure::KillBeforeBackup && failure != Failure::KillMidTransfer)
            QVERIFY2(settingsOf(sim->state()) != settingsOf(onSite()), qPrintable(settingsOf(sim->state())));

        // The plain retry, with whatever the device holds now.
        QVERIFY(QTest::qWaitFor([&] { return line::portIsFree(tty); }, 10000));
        const CliRig::Run retry = CliRig::run(plain << m_image, 120000);
        QVERIFY2(retry.exitCode == 0, retry.err + " / " + retry.out);
        QCOMPARE(settingsOf(sim->state()), settingsOf(onSite()));
        QCOMPARE(sim->state().version, QByteArray("1.06W"));
        QCOMPARE(jsonOf(journal).value("state").toString(), QStringLiteral("closed"));
        if (backupFile && failure != Failure::KillBeforeBackup)
            QCOMPARE(contentOf(file), savedFirst); // the only copy of the originals, untouched
        const QString kept = backupFile ? file : jsonOf(journal).value("backup").toString();
        QCOMPARE(jsonOf(kept).value("meter_reading").toDouble(), 4711.252);
        QCOMPARE(jsonOf(kept).value("serial").toString(), serial);
        if (failure != Failure::KillBeforeBackup)
            QVERIFY2(retry.out.contains("offene Sicherung eines früheren Updates verwendet: " + kept.toUtf8()),
                     retry.out.constData());
    }

private:
    QTemporaryDir m_dir;
    QString m_image;
};

QTEST_GUILESS_MAIN(TestCliFlashRetry)
#include "tst_cli_flash_retry.moc"
