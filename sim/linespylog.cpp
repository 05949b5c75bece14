#include "sim/linespylog.h"

#include <QFile>
#include <QFileInfo>

void LineSpyLog::attach(const QString &logPath, const QString &ptsPath)
{
    path = logPath;
    pts = QFile::encodeName(ptsPath);
    settings.clear();
    offset = path.isEmpty() ? 0 : QFileInfo(path).size();
}

bool LineSpyLog::parseLine(const QByteArray &line, QByteArray *ptsOut, Setting *setting)
{
    const QList<QByteArray> fields = line.trimmed().split(' ');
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

bool LineSpyLog::update()
{
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (file.size() < offset) // the log was truncated: start over
        offset = 0;
    if (!file.seek(offset))
        return false;
    const QByteArray chunk = file.readAll();
    // Take whole lines only; a line being written is read next time.
    const int end = chunk.lastIndexOf('\n');
    if (end < 0)
        return false;
    offset += end + 1;

    bool changed = false;
    const QList<QByteArray> lines = chunk.left(end).split('\n');
    for (const QByteArray &line : lines) {
        QByteArray linePts;
        Setting setting;
        if (!parseLine(line, &linePts, &setting) || linePts != pts)
            continue;
        if (!settings.isEmpty()) {
            const Setting &last = settings.last();
            if (last.baud == setting.baud && last.dataBits == setting.dataBits &&
                last.parity == setting.parity)
                continue;
        }
        settings.append(setting);
        changed = true;
    }
    return changed;
}
