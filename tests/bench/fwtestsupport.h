#pragma once

#include "firmware/fwthread.h"
#include "hexrecord.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace fwtest {

// A small application image: extended address, five data records, end of file.
inline QStringList smallHexLines()
{
    return {QStringLiteral(":020000040000FA"),
            QStringLiteral(":100000000C9434000C943E000C943E000C943E0082"),
            QStringLiteral(":1000100011241FBECFEFD8E0DEBFCDBF0E9440004D"),
            QStringLiteral(":100020000C944F000C940000259A2D9A2FEF83EC2E"),
            QStringLiteral(":1000300099E0215080409040E1F700C000002D98E9"),
            QStringLiteral(":04004000F894FFCF62"),
            QStringLiteral(":00000001FF")};
}

inline QString writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(content);
    return path;
}

// The lines a text file holds, without their ends, as the bootloader should receive them.
inline QList<QByteArray> linesOf(const QByteArray &content)
{
    QList<QByteArray> lines = content.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

// The lines the bootloader should receive: those of linesOf that are not blank (spaces, tabs, nothing).
inline QList<QByteArray> recordsOf(const QByteArray &content)
{
    QList<QByteArray> records;
    for (const QByteArray &line : linesOf(content)) {
        if (!line.trimmed().isEmpty())
            records.append(line);
    }
    return records;
}

// Counts how often files in one folder, or the folder itself, are opened (inotify), to prove a file was or
// was not read, or that a folder was listed.
class OpenWatch
{
public:
    explicit OpenWatch(const QString &folder)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Closes are watched too: the kernel merges back-to-back identical events.
        if (m_fd >= 0 &&
            inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;

    bool isValid() const { return m_fd >= 0; }

    // Opens of `fileName` seen since the last call; an empty name stands for the folder itself (a listing).
    int opensOf(const QString &fileName)
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->mask & IN_OPEN)
                    m_seen.append(event->len > 0 ? QFile::decodeName(event->name) : QString());
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        const int count = m_seen.count(fileName);
        m_seen.removeAll(fileName);
        return count;
    }

private:
    int m_fd = -1;
    QStringList m_seen;
};

// While it lives, lets go of whoever opens the FIFO `path` for reading: a thread opens the writing end as
// soon as there is a reader and closes it again, so that the reader sees the end of the file instead of
// waiting for a writer for ever. Code that must not open the FIFO then fails on what an OpenWatch saw
// rather than hanging the test.
class FifoReleaser
{
public:
    explicit FifoReleaser(const QString &path) : m_path(QFile::encodeName(path))
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                // Without a reader the open fails at once (ENXIO).
                const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~FifoReleaser()
    {
        m_stop = true;
        m_thread.join();
    }
    FifoReleaser(const FifoReleaser &) = delete;
    FifoReleaser &operator=(const FifoReleaser &) = delete;

private:
    QByteArray m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Report
{
    enum_fwupdate_t status;
    int percent;
    qint64 atMs; // since the collector was made
};

// Receives the worker's reports on the test thread, queued, as the dialog does.
class ReportCollector : public QObject
{
    Q_OBJECT

public:
    ReportCollector() { clock.start(); }

    QList<Report> reports;
    QElapsedTimer clock;

    bool finished() const
    {
        for (const Report &r : reports) {
            if (r.status != FWUPDATE_WAITING && r.status != FWUPDATE_PROGRESS)
                return true;
        }
        return false;
    }
    bool has(enum_fwupdate_t status) const
    {
        for (const Report &r : reports) {
            if (r.status == status)
                return true;
        }
        return false;
    }
    QList<int> progress() const
    {
        QList<int> values;
        for (const Report &r : reports) {
            if (r.status == FWUPDATE_PROGRESS)
                values.append(r.percent);
        }
        return values;
    }
    QList<int> statuses() const
    {
        QList<int> values;
        for (const Report &r : reports)
            values.append(int(r.status));
        return values;
    }

public slots:
    void slotReportResult(enum_fwupdate_t status, uint8_t percent)
    {
        reports.append({status, int(percent), clock.elapsed()});
    }
};

// Starts and stops a worker the way the dialog does: through queued signals.
class WorkerDriver : public QObject
{
    Q_OBJECT

public:
    explicit WorkerDriver(fwthread *worker, ReportCollector *collector)
    {
        // The worker lives in its own thread: these connections are queued both ways.
        connect(this, &WorkerDriver::signalStartFirmwareUpdate, worker, &fwthread::slotStartFirmwareUpdate);
        connect(worker, &fwthread::signalReportResult, collector, &ReportCollector::slotReportResult);
        connect(this, &WorkerDriver::signalSetRunFlag, worker, &fwthread::slotSetRunFlag);
    }

signals:
    void signalStartFirmwareUpdate(QString Comport, QString Filename);
    void signalSetRunFlag(bool flag);
};

inline void registerReportTypes()
{
    qRegisterMetaType<enum_fwupdate_t>("enum_fwupdate_t");
    qRegisterMetaType<uint8_t>("uint8_t");
}

} // namespace fwtest
