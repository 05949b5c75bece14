/*
 * Creates folders and replaces files so that an interrupted write does not damage the file already
 * there. On Unix replace() fills a temporary file beside the target and renames it into place;
 * elsewhere QSaveFile does the swap. The folder has to exist before replace() is called. Both
 * functions set `reason` only on failure.
 */
#include "privatefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

#ifdef Q_OS_UNIX
// write() may take only a part: if it accepts 600 of 1000 bytes, the next call sends the remaining
// 400 from offset 600. A signal just means another try; 0 bytes counts as failure, as the loop
// might otherwise never end.
bool writeWhole(int fd, const QByteArray &data)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}
#endif

} // namespace

namespace privatefile {

bool makeFolder(const QString &folder, bool ours, QString *reason)
{
    // Has to be asked before mkpath(), after which a new folder looks like an old one.
    const bool existed = QFileInfo(folder).isDir();
    if (!existed && !QDir().mkpath(folder)) {
        *reason = QStringLiteral("Ordner %1 kann nicht angelegt werden").arg(folder);
        return false;
    }
#ifdef Q_OS_UNIX
    struct stat info;
    if ((ours || !existed) && ::stat(QFile::encodeName(folder).constData(), &info) == 0 &&
        info.st_uid == ::getuid() && (info.st_mode & 07777) != 0700)
        ::chmod(QFile::encodeName(folder).constData(), 0700);
#else
    Q_UNUSED(ours)
#endif
    return true;
}

bool replace(const QString &path, const QByteArray &data, QString *reason)
{
#ifdef Q_OS_UNIX
    const QFileInfo target(path);
    const QByteArray folder = QFile::encodeName(target.absolutePath());
    // Same folder, hence normally the same file system, which rename() needs. mkstemp() overwrites
    // the X's in place, so `temporary` holds the real name afterwards. A leftover such as
    // .A1.json.k3Xb9Q does not match the journal's *.json.
    QByteArray temporary = QFile::encodeName(
        QDir(target.absolutePath()).filePath(QStringLiteral(".%1.XXXXXX").arg(target.fileName())));
    // mkstemp makes the file 0600 whatever the umask.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        *reason = systemText(errno);
        return false;
    }
    // The data must be on the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    const bool written = writeWhole(fd, data) && ::fsync(fd) == 0;
    // Kept because close() may change errno.
    const int writeError = errno;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        *reason = systemText(written ? errno : writeError);
        ::unlink(temporary.constData());
        return false;
    }
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
#else
    // QSaveFile renames over the old file in one call (MoveFileEx with REPLACE_EXISTING on Windows): never a
    // moment without either file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        *reason = file.errorString();
        file.cancelWriting();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!file.commit()) {
        *reason = file.errorString();
        return false;
    }
    return true;
#endif
}

} // namespace privatefile
