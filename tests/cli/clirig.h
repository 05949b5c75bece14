#ifndef CLIRIG_H
#define CLIRIG_H

#include "sim/simbootloader.h"
#include "sim/simdevice.h"
#include "sim/testbed.h"

#include <QProcess>
#include <QStringList>

#include <map>
#include <memory>

// Fake adapters with a simulated device or bootloader on each, and the built veltrana-cli run against them as
// a child process (it inherits the umockdev environment and the line-setting spy).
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

    ~CliRig() { ends.clear(); } // the simulators go before the testbed that owns their fds

    SimDevice *plugDevice(const QString &tty, const SimDevice::State &state,
                          const QString &product = QStringLiteral("TALVENOR_GAS"))
    {
        const int master = plug(tty, product);
        if (master < 0)
            return nullptr;
        auto &end = ends[tty];
        end.device = std::make_unique<SimDevice>(master, state);
        end.device->start();
        return end.device.get();
    }

    SimBootloader *plugBootloader(const QString &tty)
    {
        const int master = plug(tty, QStringLiteral("TALVENOR_GAS"));
        if (master < 0)
            return nullptr;
        auto &end = ends[tty];
        end.boot = std::make_unique<SimBootloader>(master);
        return end.boot.get(); // the caller sets it up, then starts it
    }

    static QString tool() { return QStringLiteral(VELTRANA_CLI); }

    static Run run(const QStringList &args, int limitMs = 60000, const QString &program = tool())
    {
        QProcess process;
        process.start(program, args);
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
    int plug(const QString &tty, const QString &product)
    {
        Testbed::Adapter adapter;
        adapter.ttyName = tty;
        adapter.product = product;
        adapter.serial = QStringLiteral("FT%1").arg(tty.mid(6).toInt(), 6, 10, QLatin1Char('0'));
        return bed.addAdapter(adapter);
    }

    struct End
    {
        std::unique_ptr<SimDevice> device;
        std::unique_ptr<SimBootloader> boot;
    };
    Testbed bed;
    std::map<QString, End> ends;
};

#endif // CLIRIG_H
