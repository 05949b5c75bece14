#pragma once

#include <QByteArray>
#include <QString>

// One writable setting: the window's setting key, the plain name scripts use, the frame's prefix (the value
// follows it with nothing after) and the status text shown while it is written.
struct WriteCommand
{
    const char *key;
    const char *name;
    const char *prefix;
    const char *statusText;
};

constexpr int writeCommandCount = 7;
extern const WriteCommand writeCommands[writeCommandCount];

// By setting key ("SETDEVADDR"), exact and case-sensitive; null when unknown.
const WriteCommand *findWriteCommand(const QString &key);
// By plain name ("address"); null when unknown.
const WriteCommand *findWriteCommandByName(const QString &name);

QByteArray writeFrame(const WriteCommand &command, const QString &value);

// After the device accepted a new meter protocol, the line setting it now listens on; -1 for any other
// write or value text.
int lineSettingAfterWrite(const QString &key, const QString &value);
