#pragma once

#include "sim/linesetting.h"

#include <QList>
#include <QString>

// Follows the line-setting spy's log for one pty slave: the settings the tool applied to its port, in order,
// and the serial_struct flags it set (TIOCSSERIAL), such as the adapter's low-latency mode.
// Only lines appended after attach() count, so earlier users of a reused /dev/pts/N do not leak in.
// Not thread-safe; the owner serialises calls.
class LineSpyLog
{
public:
    using Setting = LineSetting;

    // Attached to the log $VELTRANA_LINESPY_LOG names, for the slave `ptsPath`; inactive without either.
    static LineSpyLog forPty(const QString &ptsPath);
    // `logPath` empty: inactive (no spy in use).
    void attach(const QString &logPath, const QString &ptsPath);
    bool isActive() const { return !m_path.isEmpty(); }
    // Reads what was appended since the last call; true when new settings or flags for our pty came in.
    bool update();
    bool hasSetting() const { return !m_settings.isEmpty(); }
    Setting current() const { return m_settings.isEmpty() ? Setting() : m_settings.last(); }
    // Consecutive repeats are folded: Qt re-applies the whole setting for each single change.
    QList<Setting> history() const { return m_settings; }
    // Every flags word the tool set, in order (also repeats: each is one TIOCSSERIAL).
    QList<int> serialFlagsHistory() const { return m_serialFlags; }
    // Whether the tool's tty is in low-latency mode now (ASYNC_LOW_LATENCY); false until it sets it.
    bool lowLatency() const;
    // Reads the log; true when the tool set its tty's flags again since the last call (once per change).
    bool takeFlagsChange();

    // Parses "<pts path> <baud> <databits> <parity>"; false for anything else.
    static bool parseLine(const QByteArray &line, QByteArray *pts, Setting *setting);
    // Parses "<pts path> serial <flags in hex, 0x...>"; false for anything else.
    static bool parseSerialLine(const QByteArray &line, QByteArray *pts, int *flags);

private:
    QString m_path;
    QByteArray m_pts;
    qint64 m_offset = 0;
    QList<Setting> m_settings;
    QList<int> m_serialFlags;
    int m_flagsTaken = 0; // entries of m_serialFlags takeFlagsChange() has reported
};
