#pragma once

#include <QByteArray>
#include <QString>

// Files that hold a customer's meter reading and radio settings: readable by their owner only, whatever the
// umask, and replaced as a whole or not at all.
namespace privatefile {

// Makes the folder (and its parents) where missing. The folder gets 0700 when it was made now, or always
// when it is the tool's own (`ours`); a folder someone chose keeps its modes. False with the reason.
bool makeFolder(const QString &folder, bool ours, QString *reason);

// Writes `data` to a new file 0600 beside `path`, flushes it to the disk, renames it over `path` and flushes
// the folder: a crash at any moment leaves either the old file or the new one. False with the reason (the
// system's text); the old file is then untouched.
bool replace(const QString &path, const QByteArray &data, QString *reason);

} // namespace privatefile
