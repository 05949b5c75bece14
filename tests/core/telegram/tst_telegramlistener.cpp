// The telegram listener against simulated devices: telegrams of a device on protocol 2 arrive whole and
// parse, on line setting 2 with the adapter in low-latency mode and nothing sent; a stream cut into reads and
// telegrams that come together are handed out one per call; a quiet device is Quiet; a cable pulled while
// listening is Lost with the port released; a port that does not open says why.
// tty names: ttyUSB232-239.
#include "devicebench.h"
#include "serialtalk.h"
#include "telegram/telegramlistener.h"

#include <QSerialPort>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>

Q_DECLARE_METATYPE(TelegramListener::Status)

namespace {

using Status = TelegramListener::Status;

// Longer than the simulator's gap between two telegrams (4-5 s).
constexpr int telegramWaitMs = 10000;

SimDevice::State onProtocol(int protocol, double meterReading = 321.125, double flow = 1.5)
{
    SimDevice::State state;
    state.protocol = protocol;
    state.meterReading = meterReading;
    state.flow = flow;
    return state;
}

QList<ObisValue> simValues(const QString &reading, const QString &flow)
{
    return {{QStringLiteral("3.0.0"), reading, QStringLiteral("m3")},
            {QStringLiteral("1.7.0"), flow, QStringLiteral("m3/h")}};
}

const QByteArray simTelegram("/TNV5Veltrana\r\n\r\n3.0.0(0000012.3456*m3)\r\n1.7.0(0001.230*m3/h)\r\n!\r\n");

} // namespace

class TestTelegramListener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!line::spyLoaded())
            QSKIP("run through CTest: needs the line-setting spy, which tells the device the tool's setting");
    }

    void telegramsOfADeviceOnProtocol2()
    {
        const QString tty = QStringLiteral("ttyUSB232");
        DeviceBench bench(tty, onProtocol(2));
        QVERIFY(bench.isReady());
        LineSpyLog spy = bench.spyRecord();
        {
            TelegramListener listener;
            QString error;
            QVERIFY2(listener.open(tty, &error), qPrintable(error));
            ObisTelegram telegram;
            QCOMPARE(listener.next(telegramWaitMs, &telegram, &error), Status::Telegram);
            // The device sends on its own line setting: a port on another one would get garbled bytes.
            QCOMPARE(telegram.identification, QStringLiteral("TNV5Veltrana"));
            QCOMPARE(telegram.values, simValues(QStringLiteral("0000321.1250"), QStringLiteral("0001.500")));
            QVERIFY(error.isEmpty());
            spy.update();
            QCOMPARE(spy.current(), SimDevice::lineSettingOf(2));
            QVERIFY(spy.lowLatency());
            QVERIFY(listener.isOpen());
            QVERIFY(!line::portIsFree(tty));
        }
        spy.update();
        QVERIFY(!spy.lowLatency()); // given back on closing
        QVERIFY(line::portIsFree(tty));
        QVERIFY(bench.device()->frames().isEmpty()); // it only listens
    }

    void streamCutIntoReads()
    {
        const QString tty = QStringLiteral("ttyUSB233");
        DeviceBench bench(tty, onProtocol(1)); // sends nothing by itself: the test sends
        QVERIFY(bench.isReady());
        TelegramListener listener;
        QString error;
        QVERIFY2(listener.open(tty, &error), qPrintable(error));
        ObisTelegram telegram;
        QCOMPARE(listener.next(500, &telegram, &error), Status::Quiet);

        bench.device()->sendRaw(simTelegram.left(30));
        QCOMPARE(listener.next(500, &telegram, &error), Status::Quiet); // half a telegram is none
        bench.device()->sendRaw(simTelegram.mid(30) + "\x02garbage\r\n" + simTelegram);
        QCOMPARE(listener.next(2000, &telegram, &error), Status::Telegram);
        QCOMPARE(telegram.values, simValues(QStringLiteral("0000012.3456"), QStringLiteral("0001.230")));
        // The second follows on the next call. (Whether it came in the same read is up to the pty: the kernel
        // may hand the bytes over in pieces, so the wait stays.)
        telegram = ObisTelegram();
        QCOMPARE(listener.next(2000, &telegram, &error), Status::Telegram);
        QCOMPARE(telegram.identification, QStringLiteral("TNV5Veltrana"));
        QCOMPARE(telegram.values.size(), 2);
        QCOMPARE(listener.next(300, &telegram, &error), Status::Quiet);
        QVERIFY(error.isEmpty());
        QVERIFY(listener.isOpen());
    }

    void cablePulledWhileListening()
    {
        const QString tty = QStringLiteral("ttyUSB234");
        DeviceBench bench(tty, onProtocol(2));
        QVERIFY(bench.isReady());
        TelegramListener listener;
        QString error;
        QVERIFY2(listener.open(tty, &error), qPrintable(error));
        QVERIFY(line::lockFileExists(tty));

        // Pulled from another thread while this one waits inside next().
        SimDevice *device = bench.device();
        std::thread puller([device] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            device->unplug();
        });
        ObisTelegram telegram;
        Status status;
        do
            status = listener.next(telegramWaitMs, &telegram, &error);
        while (status == Status::Telegram);
        puller.join();

        QCOMPARE(status, Status::Lost);
        QVERIFY2(error.startsWith(QStringLiteral("Verbindung verloren: ")), qPrintable(error));
        QVERIFY(!listener.isOpen());
        QVERIFY(!line::lockFileExists(tty)); // released at once, not when the listener goes
        QString again;
        QCOMPARE(listener.next(0, &telegram, &again), Status::Lost);
        QCOMPARE(again, error);
        QVERIFY(bench.unplug(tty));
    }

    void portThatDoesNotOpen_data()
    {
        QTest::addColumn<QString>("tty");
        QTest::addColumn<bool>("held");
        QTest::newRow("no such port") << QStringLiteral("ttyUSB239") << false;
        QTest::newRow("held by another program") << QStringLiteral("ttyUSB235") << true;
    }
    void portThatDoesNotOpen()
    {
        QFETCH(QString, tty);
        QFETCH(bool, held);
        DeviceBench bench(QStringLiteral("ttyUSB235"), onProtocol(2));
        QVERIFY(bench.isReady());
        QSerialPort holder(QStringLiteral("ttyUSB235"));
        if (held)
            QVERIFY(holder.open(QIODevice::ReadWrite));

        TelegramListener listener;
        QString error;
        QVERIFY(!listener.open(tty, &error));
        const QString reason = QStringLiteral("Port konnte nicht geöffnet werden: ");
        QVERIFY2(error.startsWith(reason) && error.size() > reason.size(), qPrintable(error));
        QVERIFY(!listener.isOpen());
        ObisTelegram telegram;
        QString again;
        QCOMPARE(listener.next(0, &telegram, &again), Status::Lost);
        QCOMPARE(again, error);
        QCOMPARE(holder.isOpen(), held); // the holder keeps its port
    }

    // One listener per thread, as veltrana-cli monitor runs them: each gets its own device's telegrams.
    void listenersInThreadsOfTheirOwn()
    {
        DeviceBench bench;
        const QStringList ttys{QStringLiteral("ttyUSB236"), QStringLiteral("ttyUSB237")};
        QVERIFY(bench.plug(ttys.at(0), onProtocol(2, 10.0)));
        QVERIFY(bench.plug(ttys.at(1), onProtocol(2, 20.0)));
        QString errors[2];
        ObisTelegram telegrams[2];
        Status statuses[2] = {Status::Lost, Status::Lost};
        std::unique_ptr<QThread> threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i].reset(QThread::create([&, i] {
                TelegramListener listener;
                if (listener.open(ttys.at(i), &errors[i]))
                    statuses[i] = listener.next(telegramWaitMs, &telegrams[i], &errors[i]);
            }));
            threads[i]->start();
        }
        for (auto &thread : threads)
            QVERIFY(thread->wait(2 * telegramWaitMs));
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(statuses[i], Status::Telegram);
            QVERIFY2(errors[i].isEmpty(), qPrintable(errors[i]));
            QVERIFY(line::portIsFree(ttys.at(i)));
        }
        QCOMPARE(telegrams[0].values, simValues(QStringLiteral("0000010.0000"), QStringLiteral("0001.500")));
        QCOMPARE(telegrams[1].values, simValues(QStringLiteral("0000020.0000"), QStringLiteral("0001.500")));
    }
};

QTEST_GUILESS_MAIN(TestTelegramListener)
#include "tst_telegramlistener.moc"
