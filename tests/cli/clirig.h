#pragma once

#include "devicebench.h"

#include <QProcess>
#include <QStringList>

// The device bench, and the built veltrana-cli run against its adapters as a child process (it inherits the
// umockdev environment and the line-setting spy).
class CliRig
{
public:
    struct Run
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
        QStringList errLines() const { return QString::fromUtf8(err).split('\n', Qt::SkipEmptyParts); }
    };

    SimDevice *plugDevice(const QString &tty, const SimDevice::State &state,
                          const QString &product = QStringLiteral("TALVENOR_GAS"))
    {
        Testbed::Adapter adapter = DeviceBench::adapterNamed(tty);
        adapter.product = product;
        return m_bench.plug(adapter, state) ? m_bench.device(tty) : nullptr;
    }

    // The caller sets the bootloader up, then starts it.
    SimBootloader *plugBootloader(const QString &tty) { return m_bench.plugBootloader(tty); }

    static QString tool() { return QStringLiteral(VELTRANA_CLI); }

    static Run run(const QStringList &args, int limitMs = 60000, const QString &program = tool())
    {
        QProcess process;
        process.start(program, args);
        return finish(process, limitMs);
    }

    // For a run the test acts on while it goes (plugs adapters, sends a signal): start, then finish().
    static void start(QProcess &process, const QStringList &args) { process.start(tool(), args); }
    static Run finish(QProcess &process, int limitMs = 60000)
    {
        Run result;
        if (!process.waitForFinished(limitMs)) {
            process.kill();
            process.waitForFinished();
            result.err = "did not end in time: " + process.readAllStandardError();
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    DeviceBench &bench() { return m_bench; }

private:
    DeviceBench m_bench;
};
