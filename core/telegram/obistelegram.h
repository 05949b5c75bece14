#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// One value of a data telegram: "3.0.0(0001234.5678*m3)" gives code 3.0.0, value 0001234.5678, unit m3.
struct ObisValue
{
    QString code;
    QString value; // as the device sent it
    QString unit;  // empty when the value has none
    friend bool operator==(const ObisValue &a, const ObisValue &b)
    {
        return a.code == b.code && a.value == b.value && a.unit == b.unit;
    }
};

// An IEC 62056-21 data telegram: "/" identification, a blank line, data lines, "!".
struct ObisTelegram
{
    QString identification; // the first line without its "/"
    QList<ObisValue> values;
};

namespace obis {

// The values of one data line; a line may hold several data sets and a data set several values. Parts that
// do not form "code(value[*unit])" are skipped.
QList<ObisValue> parseDataLine(const QByteArray &line);

} // namespace obis

// Cuts a byte stream into telegrams as they arrive: bytes before a "/" are dropped, a telegram ends with its
// "!" line, a new "/" line inside one starts afresh (the device restarted mid-telegram). A telegram framed by
// STX and ETX is handed out only when the block check character after ETX (the XOR of every byte after STX up
// to and including ETX) matches; one that fails is dropped and counted. Memory stays bounded whatever the
// stream holds.
class ObisReader
{
public:
    static constexpr int maxLineBytes = 1024;
    static constexpr int maxDataLines = 256;
    static constexpr int maxQueued = 64;

    void feed(const QByteArray &bytes);
    // The next complete telegram, if one is there.
    std::optional<ObisTelegram> next();
    // Telegrams dropped so far because their block check did not match.
    long long checkFailures() const { return m_checkFailures; }

private:
    void takeByte(char c);
    void takeLine(QByteArray line);
    void finish(const ObisTelegram &telegram);

    QByteArray m_partial;
    bool m_inTelegram = false;
    ObisTelegram m_current;
    int m_dataLines = 0;
    QList<ObisTelegram> m_done;
    // Between STX and ETX every byte goes into the check; a telegram ended by its "!" waits for ETX and the
    // check character.
    bool m_checking = false;
    char m_check = 0;
    std::optional<ObisTelegram> m_unchecked;
    bool m_checkNext = false;
    long long m_checkFailures = 0;
};
