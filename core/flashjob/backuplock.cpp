#include "backuplock.h"

#include "logcategories.h"

#include <QLockFile>

BackupLock::BackupLock() = default;

BackupLock::~BackupLock() = default;

bool BackupLock::lock(const QString &path, QString *error)
{
    auto lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    // Never stale by age: a flash may take long; a lock whose process is gone is taken over all the same.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        return true;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    if (lock->error() == QLockFile::LockFailedError && lock->getLockInfo(&pid, &host, &application))
        *error = QStringLiteral("Sicherung %1: wird gerade von einem anderen Lauf verwendet (Prozess %2); "
                                "nichts angefasst.")
                     .arg(path)
                     .arg(pid);
    else
        *error = QStringLiteral("Sicherung %1: Sperre %1.lock kann nicht angelegt werden; nichts angefasst.")
                     .arg(path);
    qCWarning(lcFlashJob).noquote() << *error;
    return false;
}
