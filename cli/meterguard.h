#pragma once

#include <QString>

#include <optional>

// Keeps a falling meter reading from Home Assistant, which books any fall of a total_increasing sensor as a
// new meter and the whole new value as consumption. A reading below the last one published is held back
// until it has come in `lowerInRowNeeded` telegrams in a row (a real reset, a replaced meter); a single stray
// one (a restarting device's 0.0000) never goes out. The last published reading survives restarts in a file
// of its own, when one is given.
class MeterGuard
{
public:
    static constexpr int lowerInRowNeeded = 3;

    enum class Verdict
    {
        Publish,     // not lower than the last one published
        HoldBack,    // lower, not yet seen often enough
        PublishFall, // lower, seen in enough telegrams in a row: the meter really went back
    };

    // `file` keeps the last published reading; empty: memory only.
    explicit MeterGuard(const QString &file = QString());

    // Reads the file, if there is one; false with a German reason when it holds no reading or cannot be read
    // (a file that is not there yet is fine).
    bool load(QString *error);
    // The verdict for a reading just read; a published one becomes the new last one and is written to the
    // file (a failure to write is kept for saveError()).
    Verdict take(double reading);
    std::optional<double> lastPublished() const { return m_last; }
    // The reason the file could not be written the last time, empty when it could.
    QString saveError() const { return m_saveError; }

private:
    void save();

    const QString m_file;
    std::optional<double> m_last;
    int m_lowerInRow = 0;
    QString m_saveError;
};
