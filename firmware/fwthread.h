#ifndef FWTHREAD_H
#define FWTHREAD_H

#include "link/lowlatency.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>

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

public slots:
    void slotStartFirmwareUpdate(QString Comport, QString Filename);
    void slotSetRunFlag(bool flag);

private:
    bool stopRequested();
    void closePort();
    void releasePort();
    void abortTransfer(QFile *file);

    QThread workerThread;
    QSerialPort *flashPort = nullptr;
    LowLatency flashLatency; // of flashPort
    std::atomic<bool> runFlag{false};
};

#endif // FWTHREAD_H
