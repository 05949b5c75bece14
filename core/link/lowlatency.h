#pragma once

class QSerialPort;

// The adapter's latency timer: an FTDI chip holds the bytes it receives until 62 have gathered or its timer
// runs out (16 ms by default), so every short answer of the device comes up to 16 ms late. On Linux ftdi_sio
// runs the timer at 1 ms while the tty has ASYNC_LOW_LATENCY, a flag any user may set. One object per open
// port: enable() after opening, restore() before closing, so the adapter is left as it was found.
class LowLatency
{
public:
    // Puts the open port's tty into low-latency mode. False where the driver has no such setting (a pty,
    // another maker's adapter, not Linux): then nothing was changed and nothing needs to be given back.
    bool enable(QSerialPort &port);
    // Gives back the flag as enable() found it; nothing when enable() changed nothing. Call before closing.
    // On a port already closed (unplugged, or closed by its owner) there is nothing to give back: the hold is
    // forgotten all the same, so that the next enable() sets the flag on the reopened port.
    void restore(QSerialPort &port);
    // Whether enable() changed the flag and restore() has not yet given it back.
    bool isHeld() const { return m_held; }

private:
    bool m_held = false;
};
