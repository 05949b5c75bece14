// The monitor's parts without a device: the meter guard that keeps a falling reading from Home Assistant,
// the discovery's expire_after, and the device runner's threads.
#include "devicerunner.h"
#include "interrupt.h"
#include "meterguard.h"
#include "mqttpublisher.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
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

class TestCliMonitorParts : public QObject
{
    Q_OBJECT

private slots:
    // Readings one after the other, each with the verdict it must get: "p" publish, "h" hold back, "f" a
    // fall published.
    void meterGuard_data()
    {
        QTest::addColumn<QList<double>>("readings");
        QTest::addColumn<QString>("verdicts");
        QTest::newRow("rising and equal") << QList<double>{1.0, 1.5, 1.5, 2.0} << "pppp";
        QTest::newRow("one stray low between two real ones") << QList<double>{321.125, 0.0, 321.2} << "php";
        QTest::newRow("two lows, then back") << QList<double>{5.0, 1.0, 1.0, 5.0, 1.0} << "phhph";
        QTest::newRow("a reset: three lows in a row")
            << QList<double>{321.125, 0.0, 0.0, 0.0, 0.1} << "phhfp";
        QTest::newRow("a reset counting up from zero")
            << QList<double>{321.125, 0.0, 0.0001, 0.0002, 0.0003} << "phhfp";
        QTest::newRow("the run restarts after a high one")
            << QList<double>{9.0, 1.0, 1.0, 9.0, 1.0, 1.0, 1.0} << "phhphhf";
        QTest::newRow("lower again after a fall") << QList<double>{9.0, 1.0, 1.0, 1.0, 0.5} << "phhfh";
    }

    void meterGuard()
    {
        QFETCH(QList<double>, readings);
        QFETCH(QString, verdicts);
        MeterGuard guard;
        QString got;
        for (double reading : readings) {
            switch (guard.take(reading)) {
            case MeterGuard::Verdict::Publish:
                got += 'p';
                break;
            case MeterGuard::Verdict::HoldBack:
                got += 'h';
                break;
            case MeterGuard::Verdict::PublishFall:
                got += 'f';
                break;
            }
        }
        QCOMPARE(got, verdicts);
    }

    // The last published reading outlives the guard in its file: a new guard holds a lower one back.
    void meterGuardFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("FT000001.zaehlerstand");
        {
            MeterGuard first(file);
            QString error;
            QVERIFY(first.load(&error)); // no file yet
            QVERIFY(!first.lastPublished());
            QCOMPARE(first.take(321.125), MeterGuard::Verdict::Publish);
            QCOMPARE(first.take(0.0), MeterGuard::Verdict::HoldBack); // not written
            QVERIFY(first.saveError().isEmpty());
        }
        MeterGuard second(file);
        QString error;
        QVERIFY2(second.load(&error), qPrintable(error));
        QCOMPARE(second.lastPublished().value_or(-1), 321.125);
        QCOMPARE(second.take(300.0), MeterGuard::Verdict::HoldBack);

        QFile broken(file);
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("kaputt\n");
        broken.close();
        MeterGuard third(file);
        QVERIFY(!third.load(&error));
        QVERIFY2(error.contains("enthält keinen Zählerstand"), qPrintable(error));

        MeterGuard unwritable(dir.filePath("fehlt/FT000001.zaehlerstand"));
        unwritable.take(1.0);
        QVERIFY2(unwritable.saveError().contains("lässt sich nicht schreiben"),
                 qPrintable(unwritable.saveError()));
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
