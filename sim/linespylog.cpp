/*
 * Tails a text log and keeps from it the line settings and serial flags that belong to one pty
 * slave. attach() sets the starting offset and empties both histories. update() reads from that
 * offset to the last newline, tries each line as serial flags first and as a setting second, and
 * drops lines of other slaves. takeFlagsChange() calls update() itself, while lowLatency() only
 * looks at the last flags word already read.
 */
#include "sim/linespylog.h"

#include <QFile>
#include <QFileInfo>

#include <linux/serial.h>

LineSpyLog LineSpyLog::forPty(const QString &ptsPath)
{
    LineSpyLog log;
    log.attach(ptsPath.isEmpty() ? QString() : qEnvironmentVariable("VELTRANA_LINESPY_LOG"), ptsPath);
    return log;
}

void LineSpyLog::attach(const QString &logPath, const QString &ptsPath)
{
    m_path = logPath;
    m_pts = QFile::encodeName(ptsPath);
    m_settings.clear();
    m_serialFlags.clear();
    m_flagsTaken = 0;
    // A log that does not exist yet has size 0, so one created later is read from its start.
    m_offset = m_path.isEmpty() ? 0 : QFileInfo(m_path).size();
}

bool LineSpyLog::parseLine(const QByteArray &line, QByteArray *ptsOut, Setting *setting)
{
    const QList<QByteArray> fields = line.trimmed().split(' ');
    // split(' ') keeps empty parts, so two spaces in a row make a fifth field and the line is
    // refused.
    if (fields.size() != 4 || fields[3].size() != 1)
        return false;
    bool baudOk = false;
    bool bitsOk = false;
    const int baud = fields[1].toInt(&baudOk);
    const int bits = fields[2].toInt(&bitsOk);
    const char parity = fields[3].at(0);
    if (!baudOk || !bitsOk || bits < 5 || bits > 8 || (parity != 'N' && parity != 'E' && parity != 'O'))
        return false;
    *ptsOut = fields[0];
    *setting = Setting{baud, bits, parity};
    return true;
}

bool LineSpyLog::parseSerialLine(const QByteArray &line, QByteArray *ptsOut, int *flags)
{
    const QList<QByteArray> fields = line.trimmed().split(' ');
    if (fields.size() != 3 || fields[1] != "serial" || !fields[2].startsWith("0x"))
        return false;
    bool ok = false;
    const uint value = fields[2].mid(2).toUInt(&ok, 16);
    if (!ok || fields[2].size() == 2)
        return false;
    *ptsOut = fields[0];
    *flags = int(value);
    return true;
}

bool LineSpyLog::lowLatency() const
{
    return !m_serialFlags.isEmpty() && (m_serialFlags.last() & ASYNC_LOW_LATENCY) != 0;
}

bool LineSpyLog::takeFlagsChange()
{
    update();
    // Comparing counts folds several new words into one report. It holds because update() only
    // appends and attach() resets both sides.
    if (m_serialFlags.size() == m_flagsTaken)
        return false;
    m_flagsTaken = m_serialFlags.size();
    return true;
}

bool LineSpyLog::update()
{
    if (m_path.isEmpty())
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (file.size() < m_offset) // the log was truncated: start over
        m_offset = 0;
    if (!file.seek(m_offset))
        return false;
    const QByteArray chunk = file.readAll();
    // Take whole lines only; a line being written is read next time.
    const int end = chunk.lastIndexOf('\n');
    if (end < 0)
        return false;
    // For a chunk "ab\ncd" read at offset 100, `end` is 2 and the offset becomes 103, so "cd" is
    // read again once its newline is there.
    m_offset += end + 1;

    bool changed = false;
    const QList<QByteArray> lines = chunk.left(end).split('\n');
    for (const QByteArray &line : lines) {
        QByteArray linePts;
        int flags = 0;
        if (parseSerialLine(line, &linePts, &flags)) {
            if (linePts == m_pts) {
                m_serialFlags.append(flags);
                changed = true;
            }
            continue;
        }
        Setting setting;
        if (!parseLine(line, &linePts, &setting) || linePts != m_pts)
            continue;
        if (!m_settings.isEmpty() && m_settings.last() == setting)
            continue;
        m_settings.append(setting);
        changed = true;
    }
    return changed;
}
