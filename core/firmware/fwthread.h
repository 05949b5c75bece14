#pragma once

#include "firmware/lineanswer.h"
#include "link/lowlatency.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>

class QFile;
class QSerialPort;

// Status of one firmware transfer report. 1, 2, 4, 5 and 6 end a transfer.
enum enum_fwupdate_t : qint32
{
    FWUPDATE_WAITING = 0,
    FWUPDATE_ERR_COMPORT = 1,
    FWUPDATE_ERR_FILE = 2,
    FWUPDATE_PROGRESS = 3,
    FWUPDATE_DONE = 4,
    FWUPDATE_ERR_WRITE = 5,
    FWUPDATE_ERR_TIMEOUT = 6
};
Q_DECLARE_METATYPE(enum_fwupdate_t)

// Sends an Intel HEX file line by line to the device's bootloader, in a thread of its own.
class fwthread : public QObject
{
    Q_OBJECT

public:
    fwthread();
    ~fwthread() override;

    // Progress as designed: lines read / line count, cut toward zero, never above 100 (also when the
    // file has more lines now than when it was counted).
    static uint8_t percentOf(quint64 linesRead, quint64 lineCount);

signals:
    void signalReportResult(enum_fwupdate_t status, uint8_t percent);
    // Beside each progress report: the lines sent so far (the one going out included) and the line count.
    void signalLinesSent(quint64 linesSent, quint64 lineCount);
    // Just before "FLASH" goes out: from here on the bootloader may erase the firmware. Emitted in the
    // worker's thread; a direct connection sees it before the write.
    void signalFlashCommandSending();

public slots:
    void slotStartFirmwareUpdate(QString Comport, QString Filename);
    void slotSetRunFlag(bool flag);

private:
    enum class PollEnd
    {
        Taken,   // the judge accepted what came
        Refused, // the judge refused it
        Stopped, // the run flag was cleared
        TimedOut // all passes waited without an answer
    };
    enum class EventsAt
    {
        BeforeWait,
        AfterWait
    };
    enum class Count
    {
        Counted,
        Stopped,
        Failed
    };
    enum class Sent
    {
        All,
        Stopped,
        Failed // reported
    };
    using Judge = std::function<LineAnswer(const QByteArray &chunk)>;

    // Reads what arrives and lets `judge` look at each read; between reads it waits up to `waitMs` for data,
    // lets queued calls in and looks at the run flag. `passes` > 0 limits the waits.
    PollEnd pollPort(int waitMs, EventsAt eventsAt, int passes, const Judge &judge);
    bool openFlashPort(const QString &Comport);
    Count countLines(QFile &file, quint64 *lineCount);
    bool handshake();
    Sent sendLines(QFile &file, quint64 lineCount);
    bool stopRequested();
    void closePort();
    void releasePort();
    void abortTransfer(QFile *file);

    QThread workerThread;
    QSerialPort *flashPort = nullptr;
    LowLatency flashLatency; // of flashPort
    std::atomic<bool> runFlag{false};
};
