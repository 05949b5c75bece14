#pragma once

#include "link/lowlatency.h"
#include "telegram/obistelegram.h"

#include <QString>

#include <memory>

class QSerialPort;

// Listens to a Veltrana on meter protocol 2, which sends its OBIS telegrams by itself: the port opened
// read-only on line setting 2 (9600 8N1), in the adapter's low-latency mode where the driver has it, and the
// telegrams handed out one at a time as they complete.
//
//   TelegramListener listener;
//   if (!listener.open("ttyUSB0", &error)) ...                 // error: a German reason
//   switch (listener.next(100, &telegram, &error)) { Telegram, Quiet (nothing within 100 ms), Lost }
//
// A listener and its port belong to the thread that opens it: one listener per port and thread, used and
// destroyed there. It blocks its caller for at most the wait given; stopping between calls is the caller's.
class TelegramListener
{
public:
    enum class Status
    {
        Telegram, // *telegram holds the next complete telegram
        Quiet,    // no complete telegram within the wait
        Lost      // the port failed (unplugged) and is closed again, or was never open; *error says why
    };

    TelegramListener();
    // Closes the port.
    ~TelegramListener();
    TelegramListener(const TelegramListener &) = delete;
    TelegramListener &operator=(const TelegramListener &) = delete;

    // close(), then opens `portName` for listening; false with a German reason when it does not open.
    bool open(const QString &portName, QString *error);
    // The next complete telegram, waiting up to `waitMs` for it; telegrams that came together are handed out
    // one per call without waiting.
    Status next(int waitMs, ObisTelegram *telegram, QString *error);
    // Gives the adapter's previous latency flag back and closes the port; what was half received is dropped.
    void close();
    bool isOpen() const;
    // Telegrams dropped so far, over every port opened, because their block check did not match.
    long long checkFailures() const { return m_checkFailures + m_reader.checkFailures(); }

private:
    std::unique_ptr<QSerialPort> m_port; // made by open(), in the thread that listens
    LowLatency m_lowLatency;
    ObisReader m_reader;
    long long m_checkFailures = 0; // of the ports closed before
    QString m_lostReason;          // why the port was closed behind the caller's back
};
