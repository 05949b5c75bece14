#include "meterguard.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file holds times of the wall clock, which goes on while the monitor does not run; within a run the
// monotonic clock counts, which no clock change moves.
qint64 wallOf(qint64 monotonic)
{
    return QDateTime::currentMSecsSinceEpoch() - (MeterGuard::monotonicMs() - monotonic);
}

qint64 monotonicOf(qint64 wall)
{
    // A wall time ahead of now (a clock set back) counts as now.
    return MeterGuard::monotonicMs() - std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch() - wall);
}

std::optional<MeterGuard::Reading> readingOf(const QList<QByteArray> &fields)
{
    bool ok = false;
    MeterGuard::Reading reading;
    reading.value = fields.value(0).toDouble(&ok);
    if (!ok || !qIsFinite(reading.value))
        return std::nullopt;
    if (fields.size() > 1) {
        const qint64 wall = fields[1].toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        reading.atMs = monotonicOf(wall);
    }
    return reading;
}

QByteArray textOf(double value, std::optional<qint64> atMs)
{
    QByteArray text = QByteArray::number(value, 'f', 4);
    if (atMs)
        text += ' ' + QByteArray::number(wallOf(*atMs));
    return text;
}

// fsync of a file or folder by its name; errors change nothing the caller could act on.
void syncPath(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

MeterGuard::MeterGuard(const QString &file) : m_file(file)
{
    m_sinceSync.start();
}

MeterGuard::~MeterGuard()
{
    if (m_unsynced)
        sync();
}

qint64 MeterGuard::monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool MeterGuard::load(QString *error)
{
    if (m_file.isEmpty() || !QFile::exists(m_file))
        return true;
    QFile input(m_file);
    if (!input.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("Zustandsdatei %1 lässt sich nicht lesen: %2").arg(m_file, input.errorString());
        return false;
    }
    const QByteArray text = input.readAll().trimmed();
    if (text.isEmpty()) {
        *error = QStringLiteral("Zustandsdatei %1 ist leer.").arg(m_file);
        return false;
    }
    // "<reading> <time>" and, while one is held back, "<reading> <time> <count>" below it. A file of an
    // older monitor holds the reading alone.
    const QList<QByteArray> lines = text.split('\n');
    const QList<QByteArray> head = lines[0].simplified().split(' ');
    const std::optional<Reading> last = head.size() <= 2 ? readingOf(head) : std::nullopt;
    std::optional<Pending> pending;
    if (lines.size() == 2) {
        const QList<QByteArray> held = lines[1].simplified().split(' ');
        bool ok = false;
        const int count = held.value(2).toInt(&ok);
        const std::optional<Reading> reading = held.size() == 3 ? readingOf(held.mid(0, 2)) : std::nullopt;
        if (reading && reading->atMs && ok && count > 0 && count < inRowNeeded)
            pending = Pending{*reading, count};
    }
    if (!last || lines.size() > 2 || (lines.size() == 2 && !pending)) {
        *error = QStringLiteral("Zustandsdatei %1 enthält keinen Zählerstand.").arg(m_file);
        return false;
    }
    m_last = last;
    m_pending = pending;
    return true;
}

void MeterGuard::setReference(double reading, std::optional<qint64> agoMs)
{
    if (m_last)
        return;
    Reading reference;
    reference.value = reading;
    if (agoMs)
        reference.atMs = monotonicMs() - std::max<qint64>(0, *agoMs);
    m_last = reference;
}

bool MeterGuard::plausible(const Reading &from, const Reading &to)
{
    if (to.value < from.value)
        return false;
    if (!from.atMs || !to.atMs)
        return true;
    const double hours = double(std::max<qint64>(0, *to.atMs - *from.atMs)) / 3600000.0;
    return to.value - from.value <= mostFlow * hours + riseSlack;
}

MeterGuard::Verdict MeterGuard::take(double value, std::optional<qint64> atMs)
{
    Reading reading;
    reading.value = value;
    reading.atMs = atMs ? *atMs : monotonicMs();
    if (!m_last || plausible(*m_last, reading)) {
        const bool changed = !m_last || value != m_last->value || m_pending;
        m_last = reading;
        m_pending.reset();
        if (changed)
            save();
        return Verdict::Publish;
    }
    const bool fall = value < m_last->value;
    // In a row and agreeing: each one plausible after the one before it, as a meter's readings are.
    if (m_pending && plausible(m_pending->reading, reading))
        m_pending = Pending{reading, m_pending->count + 1};
    else
        m_pending = Pending{reading, 1};
    if (m_pending->count < inRowNeeded) {
        save();
        return fall ? Verdict::HoldBackFall : Verdict::HoldBackRise;
    }
    m_last = reading;
    m_pending.reset();
    save();
    return fall ? Verdict::PublishFall : Verdict::PublishRise;
}

void MeterGuard::save()
{
    if (m_file.isEmpty() || !m_last)
        return;
    QByteArray text = textOf(m_last->value, m_last->atMs) + '\n';
    if (m_pending)
        text += textOf(m_pending->reading.value, m_pending->reading.atMs) + ' ' +
                QByteArray::number(m_pending->count) + '\n';
    // Written under a name of its own and renamed over: a killed monitor, or two at once, leave the old state
    // or the new one, never half of one.
    QByteArray temporary = QFile::encodeName(m_file) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        m_saveError = QStringLiteral("Zustandsdatei %1 lässt sich nicht schreiben: %2")
                          .arg(m_file, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    ::fchmod(fd, 0640); // as the log files: the service's group may read it
    const bool syncNow = m_sinceSync.elapsed() >= syncIntervalMs;
    const bool written =
        ::write(fd, text.constData(), size_t(text.size())) == text.size() && (!syncNow || ::fsync(fd) == 0);
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    if (!written) {
        ::unlink(temporary.constData());
        m_saveError = QStringLiteral("Zustandsdatei %1 lässt sich nicht schreiben: %2").arg(m_file, reason);
        return;
    }
    if (::rename(temporary.constData(), QFile::encodeName(m_file).constData()) != 0) {
        ::unlink(temporary.constData());
        m_saveError = QStringLiteral("Zustandsdatei %1 lässt sich nicht ersetzen.").arg(m_file);
        return;
    }
    m_saveError.clear();
    if (syncNow) {
        syncPath(QFileInfo(m_file).absolutePath()); // the rename
        m_sinceSync.restart();
    }
    m_unsynced = !syncNow;
}

void MeterGuard::syncWhenDue()
{
    if (m_unsynced && m_sinceSync.elapsed() >= syncIntervalMs)
        sync();
}

void MeterGuard::sync()
{
    syncPath(m_file);
    syncPath(QFileInfo(m_file).absolutePath());
    m_unsynced = false;
    m_sinceSync.restart();
}
