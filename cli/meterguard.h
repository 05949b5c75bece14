#pragma once

#include <QElapsedTimer>
#include <QString>

#include <optional>

// Lets only a meter reading through that can be true. Home Assistant books any fall of a total_increasing
// sensor as a new meter and any jump as consumption, so a reading below the last one published, or above what
// a meter can count since then, is held back until `inRowNeeded` telegrams in a row agree with each other (a
// real reset, a meter exchanged for one with another reading); a single stray one (a restarting device's
// 0.0000, a garbled digit) never goes out. The last published reading and the one held back with its count
// survive restarts in a file of its own, when one is given.
class MeterGuard
{
public:
    static constexpr int inRowNeeded = 3;
    // The most a gas meter of this kind counts (m³/h), and what a rise may exceed that by (m³): the last
    // digits of two readings are taken at slightly different moments.
    static constexpr double mostFlow = 160.0;
    static constexpr double riseSlack = 1.0;
    // The file goes to the card with a sync at most this often and at the end (a sync per telegram would
    // wear out an SD card).
    static constexpr qint64 syncIntervalMs = 10 * 60 * 1000;

    enum class Verdict
    {
        Publish,      // plausible after the last one published
        HoldBackFall, // lower, not yet seen often enough
        HoldBackRise, // higher than a meter can count in the time, not yet seen often enough
        PublishFall,  // lower, seen in enough agreeing telegrams in a row: the meter really went back
        PublishRise,  // a jump seen in enough agreeing telegrams in a row: a meter exchanged for a higher one
    };

    // `file` keeps the state; empty: memory only.
    explicit MeterGuard(const QString &file = QString());
    // Syncs what was written since the last sync.
    ~MeterGuard();
    MeterGuard(const MeterGuard &) = delete;
    MeterGuard &operator=(const MeterGuard &) = delete;

    // Reads the file, if there is one; false with a German reason when it is empty, damaged or cannot be
    // read: the guard then goes on without state (a file that is not there yet is fine).
    bool load(QString *error);
    // The last published reading from elsewhere (the broker's retained state) when the guard has none,
    // published `agoMs` ago (unknown: a rise is not limited).
    void setReference(double reading, std::optional<qint64> agoMs);
    // The verdict for a reading just read at `atMs` of a monotonic clock (now when not given); what changes
    // the state is written to the file (a failure to write is kept for saveError()).
    Verdict take(double reading, std::optional<qint64> atMs = std::nullopt);
    std::optional<double> lastPublished() const
    {
        return m_last ? std::optional<double>(m_last->value) : std::nullopt;
    }
    // The reason the file could not be written the last time, empty when it could.
    QString saveError() const { return m_saveError; }

    // Syncs the file when it was written since the last sync and that is syncIntervalMs ago: a last change
    // reaches the card even while the reading stands still.
    void syncWhenDue();

    // The monotonic clock take() uses, in milliseconds.
    static qint64 monotonicMs();

    struct Reading
    {
        double value = 0;
        std::optional<qint64> atMs; // monotonic; unknown for a reference without a time
    };

private:
    struct Pending
    {
        Reading reading;
        int count = 0;
    };

    static bool plausible(const Reading &from, const Reading &to);
    void save();
    void sync();

    const QString m_file;
    std::optional<Reading> m_last;
    std::optional<Pending> m_pending;
    QString m_saveError;
    QElapsedTimer m_sinceSync;
    bool m_unsynced = false;
};
