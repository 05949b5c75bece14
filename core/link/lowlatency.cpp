#include "link/lowlatency.h"

#include "logcategories.h"

#include <QSerialPort>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

#ifdef Q_OS_LINUX
int descriptorOf(QSerialPort &port)
{
    return port.isOpen() ? port.handle() : -1;
}

// Reads the flags, changes only the low-latency bit and writes them back, so Qt's own use of the other bits
// (it clears ASYNC_SPD_CUST when it sets a standard rate) is never undone.
bool setLowLatencyBit(int fd, bool on, bool *wasOn)
{
    serial_struct serial;
    std::memset(&serial, 0, sizeof serial);
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return false;
    const bool before = (serial.flags & ASYNC_LOW_LATENCY) != 0;
    if (wasOn)
        *wasOn = before;
    if (before == on)
        return true;
    if (on)
        serial.flags |= ASYNC_LOW_LATENCY;
    else
        serial.flags &= ~int(ASYNC_LOW_LATENCY);
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}
#endif

} // namespace

bool LowLatency::enable(QSerialPort &port)
{
    if (m_held)
        return true;
#ifdef Q_OS_LINUX
    const int fd = descriptorOf(port);
    if (fd < 0)
        return false;
    bool wasOn = false;
    if (!setLowLatencyBit(fd, true, &wasOn)) {
        // A pty or an adapter whose driver has no such flag: it keeps its own timing, the user needs no word.
        // errno is taken first: the category's first use may call into the library.
        const int error = errno;
        qCDebug(lcLowLatency, "%s: no low-latency mode (%s)", qPrintable(port.portName()),
                std::strerror(error));
        return false;
    }
    m_held = !wasOn;
    return true;
#else
    // Windows: the FTDI driver's latency timer is set in the device manager, not by the tool.
    Q_UNUSED(port);
    return false;
#endif
}

void LowLatency::restore(QSerialPort &port)
{
    if (!m_held)
        return;
    // Also on a closed port: its descriptor is gone, and a stale hold would keep enable() from setting the
    // flag.
    m_held = false;
#ifdef Q_OS_LINUX
    const int fd = descriptorOf(port);
    if (fd >= 0 && !setLowLatencyBit(fd, false, nullptr)) {
        const int error = errno;
        qCDebug(lcLowLatency, "%s: low-latency mode not given back (%s)", qPrintable(port.portName()),
                std::strerror(error));
    }
#else
    Q_UNUSED(port);
#endif
}
