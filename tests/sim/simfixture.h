#ifndef SIMFIXTURE_H
#define SIMFIXTURE_H

#include "sim/simdevice.h"
#include "sim/testbed.h"

#include <QElapsedTimer>
#include <QSerialPort>

#include <memory>

// One fake adapter with a simulated device on it, and helpers for talking to it from the tool's side.
struct SimFixture
{
    Testbed bed;
    int master = -1;
    std::unique_ptr<SimDevice> device;

    bool setUp(const QString &ttyName, const SimDevice::State &state = SimDevice::State())
    {
        Testbed::Adapter adapter;
        adapter.ttyName = ttyName;
        master = bed.addAdapter(adapter);
        if (master < 0)
            return false;
        device = std::make_unique<SimDevice>(master, state);
        device->start();
        return true;
    }

    static bool openPort(QSerialPort &port, const QString &ttyName, const SimDevice::LineSetting &setting)
    {
        port.setPortName(ttyName);
        port.setBaudRate(setting.baud);
        port.setDataBits(setting.dataBits == 7 ? QSerialPort::Data7 : QSerialPort::Data8);
        port.setParity(setting.parity == 'E'   ? QSerialPort::EvenParity
                       : setting.parity == 'O' ? QSerialPort::OddParity
                                               : QSerialPort::NoParity);
        port.setStopBits(QSerialPort::OneStop);
        port.setFlowControl(QSerialPort::NoFlowControl);
        return port.open(QIODevice::ReadWrite);
    }

    // Changes the setting of an open port; data bits and parity succeed only with the spy preloaded.
    static bool applySetting(QSerialPort &port, const SimDevice::LineSetting &setting)
    {
        bool ok = port.setBaudRate(setting.baud);
        ok = port.setDataBits(setting.dataBits == 7 ? QSerialPort::Data7 : QSerialPort::Data8) && ok;
        ok = port.setParity(setting.parity == 'E' ? QSerialPort::EvenParity : QSerialPort::NoParity) && ok;
        return ok;
    }

    // Reads until `quietMs` pass without a new byte after the first one, or `maxMs` pass without any.
    static QByteArray collect(QSerialPort &port, int quietMs = 200, int maxMs = 2000)
    {
        QByteArray data = port.readAll();
        QElapsedTimer total;
        total.start();
        while (true) {
            const int wait = data.isEmpty() ? int(maxMs - total.elapsed()) : quietMs;
            if (wait <= 0 || !port.waitForReadyRead(wait))
                break;
            data += port.readAll();
        }
        return data;
    }

    static QByteArray exchange(QSerialPort &port, const QByteArray &frame, int maxMs = 2000)
    {
        port.write(frame);
        port.waitForBytesWritten(1000);
        return collect(port, 100, maxMs);
    }

    static bool spyLoaded()
    {
        return qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("linespy")) &&
               !qEnvironmentVariableIsEmpty("VELTRANA_LINESPY_LOG");
    }
};

#endif // SIMFIXTURE_H
