/*
 * Runs this executable a second time with the port name in an environment variable, which turns
 * that process into the holder. The two talk over the standard streams: the child prints "held"
 * once the port is open, and the parent closes the child's standard input to make it let go. The
 * exit code then tells whether all went well.
 */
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
    m_error.clear();
    if (isHolding()) {
        m_error = QStringLiteral("already holding a port");
        return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(portVariable), tty);
    m_child.setProcessEnvironment(env);
    m_child.start(QCoreApplication::applicationFilePath(), QStringList());
    if (!m_child.waitForStarted(5000)) {
        m_error = m_child.errorString();
        return false;
    }
    QByteArray said;
    // The answer may arrive in pieces, so reading goes on to the line end; the 10 seconds apply to
    // each wait.
    while (!said.contains('\n') && m_child.waitForReadyRead(10000))
        said += m_child.readAllStandardOutput();
    if (said.trimmed() == "held")
        return true;
    m_child.closeWriteChannel();
    m_child.waitForFinished(5000);
    m_error = QString::fromLocal8Bit(said + m_child.readAllStandardError()).trimmed();
    if (m_error.isEmpty())
        m_error = QStringLiteral("the holder said nothing");
    return false;
}

bool PortHolder::release()
{
    // With no child running, the last one's result counts; if none was ever started, that is true.
    if (m_child.state() == QProcess::NotRunning)
        return m_child.exitStatus() == QProcess::NormalExit && m_child.exitCode() == 0;
    m_child.closeWriteChannel();
    if (!m_child.waitForFinished(5000)) {
        m_child.kill();
        m_child.waitForFinished(5000);
        return false;
    }
    return m_child.exitStatus() == QProcess::NormalExit && m_child.exitCode() == 0;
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
    // Standard output is a pipe here and therefore buffered; unflushed, the line would not reach
    // the waiting parent.
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
