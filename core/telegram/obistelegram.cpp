#include "telegram/obistelegram.h"

namespace {

const char stx = '\x02';
const char etx = '\x03';

// All of the bytes: QString::fromLatin1(QByteArray) stops at the first NUL, so a line noise byte before a
// code would leave the value without its code, or cut a value short.
QString latin1(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

} // namespace

namespace obis {

QList<ObisValue> parseDataLine(const QByteArray &line)
{
    QList<ObisValue> values;
    QByteArray code;
    int at = 0;
    while (at < line.size()) {
        const int open = line.indexOf('(', at);
        if (open < 0)
            break;
        const int close = line.indexOf(')', open + 1);
        if (close < 0)
            break;
        // Text between two groups is the next data set's code; none means another value of the same set.
        const QByteArray between = line.mid(at, open - at).trimmed();
        if (!between.isEmpty())
            code = between;
        if (!code.isEmpty()) {
            const QByteArray inside = line.mid(open + 1, close - open - 1);
            const int star = inside.indexOf('*');
            ObisValue value;
            value.code = latin1(code);
            value.value = latin1(star < 0 ? inside : inside.left(star));
            value.unit = star < 0 ? QString() : latin1(inside.mid(star + 1));
            values.append(value);
        }
        at = close + 1;
    }
    return values;
}

} // namespace obis

void ObisReader::feed(const QByteArray &bytes)
{
    for (char c : bytes)
        takeByte(c);
}

void ObisReader::takeByte(char c)
{
    if (m_checkNext) {
        // The block check character: any byte, a line feed or a "/" too, so it never reaches a line.
        m_checkNext = false;
        if (m_unchecked) {
            if (c == m_check)
                finish(*m_unchecked);
            else
                ++m_checkFailures;
            m_unchecked.reset();
        }
        return;
    }
    if (m_unchecked && c != etx && c != '\r' && c != '\n') {
        // STX but no ETX after the "!": a telegram without a check, taken as it is.
        finish(*m_unchecked);
        m_unchecked.reset();
        m_checking = false;
    }
    if (m_checking)
        m_check ^= c;
    if (c == etx && m_checking) {
        // "!" and ETX may share a line.
        if (!m_partial.isEmpty()) {
            QByteArray line;
            line.swap(m_partial);
            takeLine(line);
        }
        m_checking = false;
        m_inTelegram = false; // ETX before the "!": a telegram cut short, whatever the check says
        m_checkNext = true;
        return;
    }
    if (c == stx && m_inTelegram && !m_checking && !m_unchecked) {
        m_checking = true;
        m_check = 0;
        return;
    }
    if (c == '\n') {
        QByteArray line;
        line.swap(m_partial);
        if (line.endsWith('\r'))
            line.chop(1);
        takeLine(line);
    } else if (m_partial.size() < maxLineBytes) {
        m_partial.append(c);
    } else {
        // A line this long is noise: forget it and whatever telegram it was part of.
        m_partial.clear();
        m_inTelegram = false;
        m_checking = false;
    }
}

std::optional<ObisTelegram> ObisReader::next()
{
    if (m_done.isEmpty())
        return std::nullopt;
    return m_done.takeFirst();
}

void ObisReader::takeLine(QByteArray line)
{
    // Noise may share the line of the start, so look for it anywhere in a line while no telegram is open.
    const int slash = line.indexOf('/');
    if (slash >= 0 && (!m_inTelegram || slash == 0)) {
        m_inTelegram = true;
        m_checking = false;
        m_current = ObisTelegram();
        m_current.identification = latin1(line.mid(slash + 1));
        m_dataLines = 0;
        return;
    }
    if (!m_inTelegram)
        return;
    if (line.startsWith(stx))
        line.remove(0, 1);
    if (line == "!") {
        if (m_checking)
            m_unchecked = m_current;
        else
            finish(m_current);
        m_inTelegram = false;
        return;
    }
    if (line.isEmpty())
        return;
    if (++m_dataLines > maxDataLines) {
        m_inTelegram = false;
        m_checking = false;
        return;
    }
    m_current.values.append(obis::parseDataLine(line));
}

void ObisReader::finish(const ObisTelegram &telegram)
{
    if (m_done.size() >= maxQueued) // nobody is taking them: keep the newest
        m_done.removeFirst();
    m_done.append(telegram);
}
