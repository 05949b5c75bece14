#include "portholder.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QSerialPort>

#include <cstdio>

namespace {

const char portVariable[] = "VELTRANA_HOLD_PORT";

} // namespace

PortHolder::~PortHolder()
{
    release();
}

bool PortHolder::hold(const QString &tty)
{
    error.clear();
    if (isHolding()) {
        error = QStringLiteral("already holding a port");
        return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(portVariable), tty);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    if (!child.waitForStarted(5000)) {
        error = child.errorString();
        return false;
    }
    QByteArray said;
    while (!said.contains('\n') && child.waitForReadyRead(10000))
        said += child.readAllStandardOutput();
    if (said.trimmed() == "held")
        return true;
    child.closeWriteChannel();
    child.waitForFinished(5000);
    error = QString::fromLocal8Bit(said + child.readAllStandardError()).trimmed();
    if (error.isEmpty())
        error = QStringLiteral("the holder said nothing");
    return false;
}

bool PortHolder::release()
{
    if (child.state() == QProcess::NotRunning)
        return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    child.closeWriteChannel();
    if (!child.waitForFinished(5000)) {
        child.kill();
        child.waitForFinished(5000);
        return false;
    }
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

int PortHolder::serveIfChild(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet(portVariable))
        return -1;
    QCoreApplication app(argc, argv);
    QSerialPort port(qEnvironmentVariable(portVariable));
    if (!port.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "cannot hold %s: %s\n", qPrintable(port.portName()),
                     qPrintable(port.errorString()));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
