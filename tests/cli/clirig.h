#pragma once

#include "devicebench.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <cstring>
#include <functional>

// The adapter serial number the bench gives a tty name.
inline QString serialOf(const QString &tty)
{
    return DeviceBench::adapterNamed(tty).serial;
}

// Whether `text` gives the reason for error number `code` as the tool, started from this process, words it:
// the C library's text in the messages' language of the locale both take from the environment, or Qt's
// (a file's errorString(), which Qt keeps in English for some errors).
inline bool namesSystemError(const QString &text, int code)
{
    return text.contains(QString::fromLocal8Bit(std::strerror(code))) || text.contains(qt_error_string(code));
}

// A file's bytes; empty when it cannot be read.
inline QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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

    // A device waiting in its bootloader; the caller sets it up, then starts it. A flashed image brings the
    // firmware up (default state, the image's version).
    SimBootloader *plugBootloader(const QString &tty)
    {
        SimBootloader *boot = m_bench.plugBootloader(tty);
        if (boot)
            m_bench.follow(tty);
        return boot;
    }

    // A device that goes into its bootloader when the flash worker asks (as if both keys were held) and
    // restarts with the image's version after the flash; `resetsSettings`: with factory settings then.
    SimDevice *plugFlashable(const QString &tty, const SimDevice::State &state, bool resetsSettings = false,
                             std::function<void(SimBootloader &)> bootSetup = {})
    {
        if (!m_bench.plug(DeviceBench::adapterNamed(tty), state))
            return nullptr;
        m_bench.handover(tty)->setResetsSettingsOnFlash(resetsSettings);
        m_bench.follow(tty, std::move(bootSetup));
        return m_bench.device(tty);
    }

    DeviceBench &bench() { return m_bench; }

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

private:
    DeviceBench m_bench;
};
