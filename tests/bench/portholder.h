#pragma once

#include <QProcess>
#include <QString>

// Holds a serial port open with QSerialPort in another process: a child running this same executable,
// which main() hands to serveIfChild() first. The port is held until release() or the holder goes.
class PortHolder
{
public:
    PortHolder() = default;
    ~PortHolder();
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;

    // Starts the child and returns once it holds `tty`; false (see errorText()) when it could not.
    bool hold(const QString &tty);
    // Lets the child close the port and end; false when it did not end in time or not cleanly.
    bool release();
    bool isHolding() const { return m_child.state() != QProcess::NotRunning; }
    QString errorText() const { return m_error; }

    // For main(), before any application object: in the holder child, holds the port until standard input
    // closes and returns the exit code; in the test itself, -1.
    static int serveIfChild(int argc, char **argv);

private:
    QProcess m_child;
    QString m_error;
};
