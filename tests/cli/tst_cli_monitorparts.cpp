// The monitor's parts without a device: the meter guard that keeps a reading that cannot be true from Home
// Assistant, the discovery's expire_after, and the device runner's threads.
#include "devicerunner.h"
#include "interrupt.h"
#include "meterguard.h"
#include "mqttpublisher.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

// Thread-local data whose end takes a while, as Qt's own per-thread data may on a busy machine.
std::atomic<int> lingeringEnded{0};
struct Lingering
{
    void touch() {}
    ~Lingering()
    {
        QThread::msleep(50);
        ++lingeringEnded;
    }
};
thread_local Lingering lingering;

QChar letterOf(MeterGuard::Verdict verdict)
{
    switch (verdict) {
    case MeterGuard::Verdict::Publish:
        return 'p';
    case MeterGuard::Verdict::HoldBackFall:
        return 'l';
    case MeterGuard::Verdict::HoldBackRise:
        return 'h';
    case MeterGuard::Verdict::PublishFall:
        return 'f';
    case MeterGuard::Verdict::PublishRise:
        return 'r';
    }
    return '?';
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

class TestCliMonitorParts : public QObject
{
    Q_OBJECT

private slots:
    // Readings one after the other, a telegram every 5 s unless minutes are given, each with the verdict it
    // must get: "p" publish, "l" hold back a lower one, "h" hold back a higher one, "f" a fall published, "r"
    // a jump published.
    void meterGuard_data()
    {
        QTest::addColumn<QList<double>>("readings");
        QTest::addColumn<QList<double>>("minutes");
        QTest::addColumn<QString>("verdicts");
        const QList<double> every5s;
        QTest::newRow("rising and equal") << QList<double>{1.0, 1.5, 1.5, 2.0} << every5s << "pppp";
        QTest::newRow("one stray low between two real ones")
            << QList<double>{321.125, 0.0, 321.2} << every5s << "plp";
        QTest::newRow("two lows, then back") << QList<double>{5.0, 1.0, 1.0, 5.0, 1.0} << every5s << "pllpl";
        QTest::newRow("a reset: three lows in a row")
            << QList<double>{321.125, 0.0, 0.0, 0.0, 0.1} << every5s << "pllfp";
        QTest::newRow("a reset counting up from zero")
            << QList<double>{321.125, 0.0, 0.0001, 0.0002, 0.0003} << every5s << "pllfp";
        QTest::newRow("the run restarts after a high one")
            << QList<double>{9.0, 1.0, 1.0, 9.0, 1.0, 1.0, 1.0} << every5s << "pllpllf";
        QTest::newRow("lower again after a fall")
            << QList<double>{9.0, 1.0, 1.0, 1.0, 0.5} << every5s << "pllfl";
        QTest::newRow("lows that do not agree with each other")
            << QList<double>{321.125, 0.0, 5.0, 10.0, 10.0, 10.0} << every5s << "pllllf";
        QTest::newRow("one high spike between true readings")
            << QList<double>{4711.25, 99999.9999, 4711.25, 4711.26} << every5s << "phpp";
        QTest::newRow("a meter exchanged for a higher one")
            << QList<double>{4711.25, 9000.0, 9000.0, 9000.001, 9000.002} << every5s << "phhrp";
        QTest::newRow("high ones that do not agree")
            << QList<double>{4711.25, 99999.9999, 9000.0, 99999.9999, 4711.3} << every5s << "phhhp";
        QTest::newRow("two spikes, then the true one again")
            << QList<double>{4711.25, 9000.0, 9000.0, 4711.25, 9000.0} << every5s << "phhph";
        // 160 m³/h for the time since the last published one, and 1 m³ on top.
        QTest::newRow("one cubic metre in no time")
            << QList<double>{100.0, 101.0, 102.01} << QList<double>{0.0, 0.0, 0.0} << "pph";
        QTest::newRow("half an hour at full flow")
            << QList<double>{100.0, 181.0, 262.5} << QList<double>{0.0, 30.0, 60.0} << "pph";
        QTest::newRow("measured from the last one published, not the one held back")
            << QList<double>{100.0, 5000.0, 250.0} << QList<double>{0.0, 30.0, 60.0} << "php";
    }

    void meterGuard()
    {
        QFETCH(QList<double>, readings);
        QFETCH(QList<double>, minutes);
        QFETCH(QString, verdicts);
        MeterGuard guard;
        QString got;
        const qint64 start = MeterGuard::monotonicMs();
        for (int i = 0; i < readings.size(); ++i) {
            const qint64 at = start + (minutes.isEmpty() ? i * 5000 : qint64(minutes[i] * 60000));
            got += letterOf(guard.take(readings[i], at));
        }
        QCOMPARE(got, verdicts);
    }

    // The state outlives the guard in its file: the last published reading, and the one held back with its
    // count, so a real reset goes out after three agreeing telegrams in all, however many runs they take.
    void meterGuardFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("FT000001.zaehlerstand");
        const auto fresh = [&](QString *error = nullptr) {
            auto guard = std::make_unique<MeterGuard>(file);
            QString ignored;
            const bool loaded = guard->load(error ? error : &ignored);
            return loaded ? std::move(guard) : nullptr;
        };
        {
            auto first = fresh();
            QVERIFY(first);
            QVERIFY(!first->lastPublished()); // no file yet
            QCOMPARE(letterOf(first->take(321.125)), QChar('p'));
            QCOMPARE(letterOf(first->take(5.0)), QChar('l'));
            QVERIFY(first->saveError().isEmpty());
        }
        {
            auto second = fresh();
            QVERIFY(second);
            QCOMPARE(second->lastPublished().value_or(-1), 321.125);
            QCOMPARE(letterOf(second->take(5.0)), QChar('l'));
        }
        {
            auto third = fresh();
            QVERIFY(third);
            QCOMPARE(letterOf(third->take(5.0)), QChar('f'));
        }
        auto fourth = fresh();
        QVERIFY(fourth);
        QCOMPARE(fourth->lastPublished().value_or(-1), 5.0);
        QCOMPARE(letterOf(fourth->take(1.0)), QChar('l'));
        // Only the state file is left in the folder: the temporary ones were renamed over it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"FT000001.zaehlerstand"});

        // Damaged or cut short by a power cut: named, and the guard goes on without state.
        const QList<QPair<QByteArray, QString>> broken{
            {"", "ist leer"},
            {"kaputt\n", "enthält keinen Zählerstand"},
            {"5.0000 1766030400000\n4.0 1766030400000\n", "enthält keinen Zählerstand"},
            {"5.0000 1766030400000\n4.0 1766030400000 7\n", "enthält keinen Zählerstand"},
            {"nan\n", "enthält keinen Zählerstand"},
        };
        for (const auto &[content, reason] : broken) {
            writeFile(file, content);
            QString error;
            QVERIFY2(!fresh(&error), content.constData());
            QVERIFY2(error.contains(reason) && error.contains(file), qPrintable(error));
            MeterGuard guard(file);
            guard.load(&error);
            QVERIFY(!guard.lastPublished());
            QCOMPARE(letterOf(guard.take(2.0)), QChar('p'));
            QVERIFY(guard.saveError().isEmpty());
        }
        QVERIFY(fresh());

        // The time between two runs counts for a rise: an hour allows 161 m³ more, not 200.
        const QByteArray hourAgo = QByteArray::number(QDateTime::currentMSecsSinceEpoch() - 3600 * 1000);
        writeFile(file, "100.0000 " + hourAgo + "\n");
        QCOMPARE(letterOf(fresh()->take(300.0)), QChar('h'));
        writeFile(file, "100.0000 " + hourAgo + "\n");
        QCOMPARE(letterOf(fresh()->take(260.0)), QChar('p'));
        // A file of an older monitor holds the reading alone: a fall is still held back.
        writeFile(file, "100.0000\n");
        QCOMPARE(letterOf(fresh()->take(99.0)), QChar('l'));

        MeterGuard unwritable(dir.filePath("fehlt/FT000001.zaehlerstand"));
        unwritable.take(1.0);
        QVERIFY2(unwritable.saveError().contains("lässt sich nicht schreiben"),
                 qPrintable(unwritable.saveError()));
    }

    // The broker's retained state as the reference when there is no file: a low first reading is held back,
    // and without a time a rise is not limited.
    void meterGuardReference()
    {
        MeterGuard guard;
        guard.setReference(321.125, 60 * 60 * 1000);
        QCOMPARE(letterOf(guard.take(0.0)), QChar('l'));
        QCOMPARE(letterOf(guard.take(400.0)), QChar('p'));
        guard.setReference(1.0, std::nullopt); // a reference only where there is none
        QCOMPARE(letterOf(guard.take(399.0)), QChar('l'));

        MeterGuard untimed;
        untimed.setReference(100.0, std::nullopt);
        QCOMPARE(letterOf(untimed.take(5000.0)), QChar('p'));
    }

    // expire_after: three intervals, never below a minute; up at once, down only when clearly shorter.
    void expireAfter_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<qint64>("intervalMs");
        QTest::addColumn<int>("expected");
        QTest::newRow("the device's 4-5 s") << 60 << qint64(4500) << 60;
        QTest::newRow("a slow device") << 60 << qint64(60000) << 180;
        QTest::newRow("a part of a second rounds up") << 60 << qint64(40001) << 121;
        QTest::newRow("jitter stays") << 180 << qint64(55000) << 180;
        QTest::newRow("clearly faster") << 180 << qint64(30000) << 90;
        QTest::newRow("back to the floor") << 180 << qint64(5000) << 60;
    }

    void expireAfter()
    {
        QFETCH(int, current);
        QFETCH(qint64, intervalMs);
        QFETCH(int, expected);
        QCOMPARE(MqttPublisher::expireAfterFor(current, intervalMs), expected);
    }

    // Every device thread is joined and deleted before runAll returns, however its job ended: at once, with
    // an error, early while the others go on, or at Ctrl-C. Joined means ended whole: a thread's own data is
    // freed after its job (QThread::wait() returns before that), and a command that ends at once must not
    // leave it behind.
    void runnerThreads_data()
    {
        QTest::addColumn<QList<int>>("jobMs"); // per port: how long the job takes; -1: until Ctrl-C
        QTest::addColumn<bool>("interrupt");
        QList<int> many;
        for (int i = 0; i < 16; ++i)
            many << 20;
        QTest::newRow("all at once") << QList<int>{0, 0, 0} << false;
        QTest::newRow("one ends early") << QList<int>{0, 300, 150} << false;
        QTest::newRow("many") << many << false;
        QTest::newRow("Ctrl-C") << QList<int>{-1, -1, 0} << true; // last: the flag stays
    }

    void runnerThreads()
    {
        QFETCH(QList<int>, jobMs);
        QFETCH(bool, interrupt);
        interrupt::install();
        QStringList ports;
        for (int i = 0; i < jobMs.size(); ++i)
            ports << QStringLiteral("ttyUSB%1").arg(380 + i);
        std::mutex mutex;
        std::set<QThread *> threads;
        std::atomic<int> deleted{0};
        // Ctrl-C while the main thread waits in runAll.
        std::thread pressed([interrupt] {
            if (interrupt) {
                QThread::msleep(200);
                ::kill(::getpid(), SIGINT);
            }
        });
        lingeringEnded = 0;
        const QList<DeviceResult> results = devicerunner::runAll(ports, [&](const QString &port) {
            lingering.touch();
            QThread *self = QThread::currentThread();
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(self);
            }
            QObject::connect(self, &QObject::destroyed, [&deleted] { ++deleted; });
            const int ms = jobMs.at(ports.indexOf(port));
            QElapsedTimer clock;
            clock.start();
            while (ms < 0 ? !interrupt::requested() : clock.elapsed() < ms)
                QThread::msleep(10);
            DeviceResult result;
            result.ok = ms != 150; // one of them fails
            result.error = result.ok ? QString() : QStringLiteral("Fehler");
            return result;
        });
        pressed.join();
        QCOMPARE(results.size(), ports.size());
        for (int i = 0; i < ports.size(); ++i) {
            QCOMPARE(results.at(i).port, ports.at(i));
            QCOMPARE(results.at(i).ok, jobMs.at(i) != 150);
        }
        QCOMPARE(int(threads.size()), ports.size()); // a thread of its own each
        QVERIFY(!threads.count(QThread::currentThread()));
        QCOMPARE(deleted.load(), ports.size());
        QCOMPARE(lingeringEnded.load(), ports.size());
    }
};

QTEST_GUILESS_MAIN(TestCliMonitorParts)
#include "tst_cli_monitorparts.moc"
