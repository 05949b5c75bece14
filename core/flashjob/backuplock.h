#pragma once

#include <QString>

#include <memory>

class QLockFile;

// A backup FILE named by the user belongs to one run at a time: two runs given the same file would each take
// the other's values for their device's. The lock is a file beside it (FILE.lock) that a run killed leaves
// behind harmlessly: the next run sees its process gone and takes it over.
class BackupLock
{
public:
    BackupLock();
    ~BackupLock();
    BackupLock(const BackupLock &) = delete;
    BackupLock &operator=(const BackupLock &) = delete;

    // Locks `path` for as long as this object lives. False with the German reason when another running
    // process holds it or the lock cannot be made.
    bool lock(const QString &path, QString *error);

private:
    std::unique_ptr<QLockFile> m_lock;
};
