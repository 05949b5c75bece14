#pragma once

#include <QString>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

// A pseudo-terminal of the test's own, outside umockdev: the spy's tests open its slave like a serial port.
struct PlainPty
{
    int master = -1;
    QString slavePath;

    PlainPty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            char name[128];
            if (::ptsname_r(master, name, sizeof name) == 0)
                slavePath = QString::fromLocal8Bit(name);
        }
    }
    ~PlainPty()
    {
        if (master >= 0)
            ::close(master);
    }
    PlainPty(const PlainPty &) = delete;
    PlainPty &operator=(const PlainPty &) = delete;
};

// Where the spy appends its record (set by the test launcher).
inline QString spyLogPath()
{
    return qEnvironmentVariable("VELTRANA_LINESPY_LOG");
}
