#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// What a flash left undone, per adapter serial number: from just before the transfer until the settings are
// back, the entry is "pending" and names the backup that holds the device's settings from before. A later
// flash or a restore of that device takes its settings from there, not from what the device holds now (a
// firmware that dropped its settings would otherwise be "restored" to its factory values).
//
// One small JSON file per device in the user's data folder beside the backups, 0600, replaced atomically: a
// flash killed at any moment leaves the entry as it was before or after, never half of it.
struct JournalEntry
{
    QString serial;         // the adapter's serial number (the port's name for an adapter without one)
    QString backup;         // the backup holding the settings from before the first unfinished flash
    QString firmwareBefore; // the version it had then
    QString image;          // the image that was being flashed
    QDateTime since;        // UTC, when the entry was opened
    bool pending = false;   // false: closed, the settings were verified back (or the user said no restore)
    // Non-empty: the device's journal file exists but cannot be read (why, in German). Such an entry counts
    // as pending with a backup that cannot be read: nothing may be flashed or restored until it is
    // discarded.
    QString damage;
    QString file; // the journal file it came from
};

class FlashJournal
{
public:
    // .../veltrana-configtool/journal in the user's data folder
    static QString defaultFolder();

    explicit FlashJournal(const QString &folder = defaultFolder());

    QString folder() const { return m_folder; }
    // The device's entry, if it has one (pending, closed or damaged).
    std::optional<JournalEntry> entry(const QString &serial) const;
    // The device's pending entry only; a damaged file counts as one (pending, `damage` set, no backup).
    std::optional<JournalEntry> pending(const QString &serial) const;
    // Every device's readable entry, pending or not, by serial.
    QList<JournalEntry> entries() const;

    // Records the device's pending entry (replacing whatever it had). False with a German reason.
    bool open(const JournalEntry &entry, QString *error);
    // Marks the device's entry closed; a device without a pending entry is left alone.
    bool close(const QString &serial, QString *error);
    // The user's word that the pending entry (or a damaged file) is not this device's business any more:
    // it is closed, its backup file stays where it is. A device without an entry is left alone.
    bool discard(const QString &serial, QString *error);

private:
    QString fileOf(const QString &serial) const;
    bool store(const JournalEntry &entry, QString *error);

    QString m_folder;
};
