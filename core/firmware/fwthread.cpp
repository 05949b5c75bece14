#include "firmware/fwthread.h"

#include "firmware/blankline.h"
#include "firmware/tokenwatch.h"
#include "logcategories.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QScopeGuard>
#include <QTextStream>

namespace {

const QByteArray bootAnnouncement("TN_BOOT");
const QByteArray flashCommand("FLASH");
const char ackByte = '\x06';

constexpr int announceWaitMs = 50;
constexpr int flashWrittenMs = 1000;
constexpr int pauseSteps = 80;
constexpr int pauseStepMs = 50;
constexpr int goAheadWaitMs = 500;
constexpr int lineWrittenMs = 200;
constexpr int answerPasses = 100;
constexpr int answerWaitMs = 50;
// How long counting may run between two looks at the stop request.
constexpr int countCheckMs = 20;

// One wait for data that really lasts its time: a broken port (cable pulled) makes waitForReadyRead return
// at once, which would turn the polling loops into busy loops and shrink the answer time-out to nothing.
void waitForData(QSerialPort *port, int ms)
{
    if (port->bytesAvailable() > 0)
        return;
    QElapsedTimer timer;
    timer.start();
    port->waitForReadyRead(ms);
    const qint64 left = ms - timer.elapsed();
    if (port->bytesAvailable() == 0 && left > 0)
        QThread::msleep(static_cast<unsigned long>(left));
}

// Only flush when something is pending: with nothing to write the wait would sit out its whole time.
void flushWrites(QSerialPort *port, int ms)
{
    if (port->bytesToWrite() > 0)
        port->waitForBytesWritten(ms);
}

} // namespace

fwthread::fwthread()
{
    moveToThread(&workerThread);
    workerThread.start(QThread::InheritPriority);
}

fwthread::~fwthread()
{
    runFlag = false;
    QThread::msleep(500);
    workerThread.quit();
    workerThread.wait();
    // The thread has finished, so nobody else touches the port any more.
    releasePort();
}

uint8_t fwthread::percentOf(quint64 linesRead, quint64 lineCount)
{
    if (lineCount == 0 || linesRead >= lineCount)
        return 100;
    return static_cast<uint8_t>(static_cast<double>(linesRead) / static_cast<double>(lineCount) * 100.0);
}

void fwthread::slotSetRunFlag(bool flag)
{
    runFlag = flag;
}

bool fwthread::stopRequested()
{
    return !runFlag.load();
}

// The adapter gets its latency flag back before the port closes.
void fwthread::closePort()
{
    flashLatency.restore(*flashPort);
    flashPort->close();
}

void fwthread::releasePort()
{
    if (!flashPort)
        return;
    closePort();
    delete flashPort;
    flashPort = nullptr;
}

void fwthread::abortTransfer(QFile *file)
{
    if (file && file->isOpen())
        file->close();
    releasePort();
}

fwthread::PollEnd fwthread::pollPort(int waitMs, EventsAt eventsAt, int passes, const Judge &judge)
{
    int waits = 0;
    for (;;) {
        if (flashPort->bytesAvailable() > 0) {
            const LineAnswer verdict = judge(flashPort->readAll());
            if (verdict == LineAnswer::Acknowledged)
                return PollEnd::Taken;
            if (verdict == LineAnswer::Refused)
                return PollEnd::Refused;
        }
        if (passes > 0 && waits == passes)
            return PollEnd::TimedOut;
        if (eventsAt == EventsAt::BeforeWait)
            QCoreApplication::processEvents();
        waitForData(flashPort, waitMs);
        if (eventsAt == EventsAt::AfterWait)
            QCoreApplication::processEvents();
        ++waits;
        if ((passes == 0 || waits < passes) && stopRequested())
            return PollEnd::Stopped;
    }
}

bool fwthread::openFlashPort(const QString &Comport)
{
    flashPort = new QSerialPort();
    flashPort->setBaudRate(38400, QSerialPort::AllDirections);
    flashPort->setDataBits(QSerialPort::Data8);
    flashPort->setParity(QSerialPort::NoParity);
    flashPort->setStopBits(QSerialPort::OneStop);
    flashPort->setFlowControl(QSerialPort::NoFlowControl);
    flashPort->setPortName(Comport);
    if (!flashPort->open(QIODevice::ReadWrite))
        return false;
    // One acknowledgement byte per line: the adapter's latency timer would otherwise hold each one.
    flashLatency.enable(*flashPort);
    return true;
}

fwthread::Count fwthread::countLines(QFile &file, quint64 *lineCount)
{
    // A FIFO or a device would block in open or never end: only a plain file is read.
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return Count::Failed;
    // Only records count: blank lines are never sent. 64-bit counters: no file is long enough to wrap them.
    QTextStream counter(&file);
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    // A failed read leaves the stream short of its end for ever: stop at the error.
    while (!counter.atEnd() && file.error() == QFileDevice::NoError) {
        if (!isBlankLine(counter.readLine()))
            ++*lineCount;
        // A huge file takes long to count; the user may give up meanwhile.
        if (sinceCheck.elapsed() >= countCheckMs) {
            QCoreApplication::processEvents();
            if (stopRequested())
                return Count::Stopped;
            sinceCheck.restart();
        }
    }
    // A read that fails (a medium pulled, a bad sector) ends the stream like the end of the file would. A
    // file without a single record would have the bootloader erase the flash for nothing.
    if (file.error() != QFileDevice::NoError || *lineCount == 0)
        return Count::Failed;
    file.close();
    return Count::Counted;
}

// The user brings the device into its bootloader, which takes as long as it takes; then "FLASH", the
// bootloader's preparation time and its go-ahead. False when stopped.
bool fwthread::handshake()
{
    // The announcement may come in pieces, one per USB packet.
    TokenWatch announcement(bootAnnouncement);
    const auto watchFor = [](TokenWatch &watch) {
        return [&watch](const QByteArray &chunk) {
            return watch.feed(chunk) ? LineAnswer::Acknowledged : LineAnswer::Pending;
        };
    };
    if (pollPort(announceWaitMs, EventsAt::BeforeWait, 0, watchFor(announcement)) == PollEnd::Stopped)
        return false;

    emit signalFlashCommandSending();
    flashPort->write(flashCommand);
    flushWrites(flashPort, flashWrittenMs);
    for (int step = 0; step < pauseSteps; ++step) {
        QThread::msleep(pauseStepMs);
        QCoreApplication::processEvents();
        if (stopRequested())
            return false;
    }

    TokenWatch goAhead(QByteArray(1, ackByte));
    return pollPort(goAheadWaitMs, EventsAt::AfterWait, 0, watchFor(goAhead)) != PollEnd::Stopped;
}

// Every record of the file, each answered before the next. Reports its own failures; the caller releases.
fwthread::Sent fwthread::sendLines(QFile &file, quint64 lineCount)
{
    QTextStream lines(&file);
    quint64 linesRead = 0;
    while (!lines.atEnd()) {
        QCoreApplication::processEvents();
        if (stopRequested())
            return Sent::Stopped;
        const QString line = lines.readLine();
        if (file.error() != QFileDevice::NoError)
            break; // reported below
        // Nothing to send, so nothing the bootloader could answer.
        if (isBlankLine(line))
            continue;
        ++linesRead;
        emit signalReportResult(FWUPDATE_PROGRESS, percentOf(linesRead, lineCount));
        emit signalLinesSent(linesRead, lineCount);
        qCDebug(lcFirmware).noquote() << line;
        flashPort->write(line.toUtf8());
        flushWrites(flashPort, lineWrittenMs);

        // The answer is collected over reads within the answer window: a token may come in pieces; silence,
        // or the rest of a begun "WRT_P" that never came, runs out the window.
        QByteArray answer;
        const PollEnd end =
            pollPort(answerWaitMs, EventsAt::BeforeWait, answerPasses, [&](const QByteArray &chunk) {
                answer += chunk;
                return judgeLineAnswer(answer);
            });
        if (end == PollEnd::Stopped)
            return Sent::Stopped;
        if (end != PollEnd::Taken) {
            emit signalReportResult(end == PollEnd::Refused ? FWUPDATE_ERR_WRITE : FWUPDATE_ERR_TIMEOUT, 0);
            return Sent::Failed;
        }
    }
    // Only what was read whole is flashed: a file that failed midway is no success.
    if (file.error() != QFileDevice::NoError) {
        emit signalReportResult(FWUPDATE_ERR_FILE, 0);
        return Sent::Failed;
    }
    return Sent::All;
}

void fwthread::slotStartFirmwareUpdate(QString Comport, QString Filename)
{
    releasePort();
    runFlag = true;
    QFile file(Filename);
    // Whatever way the transfer ends, after its last report: the file closed, the port closed and released.
    const auto release = qScopeGuard([&] { abortTransfer(&file); });

    if (!openFlashPort(Comport)) {
        emit signalReportResult(FWUPDATE_ERR_COMPORT, 0);
        return;
    }
    quint64 lineCount = 0;
    const Count counted = countLines(file, &lineCount);
    if (counted == Count::Failed)
        emit signalReportResult(FWUPDATE_ERR_FILE, 0);
    if (counted != Count::Counted)
        return;

    emit signalReportResult(FWUPDATE_WAITING, 0);
    if (!handshake())
        return;

    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        closePort();
        emit signalReportResult(FWUPDATE_ERR_FILE, 0);
        return;
    }
    if (sendLines(file, lineCount) != Sent::All)
        return;
    file.close();
    closePort();
    emit signalReportResult(FWUPDATE_DONE, 100);
}
