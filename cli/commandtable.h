#pragma once

#include "clioptions.h"
#include "deviceresult.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>

// Runs one command on the ports chosen (none for a command without --port); returns the exit status.
using CommandHandler = int (*)(const CliOptions &options, const QStringList &ports);

// One device's part of a command, runnable in any thread: opens, uses and releases `port` there. Reports and
// station mode run devices through it.
using DeviceJob = DeviceResult (*)(const CliOptions &options, const QString &port);

// One row of veltrana-cli's command table: what the parser and the help know of the command, and the code
// that runs it. Both go into the constructor, so a row without its handler does not compile.
struct Command
{
    Command(CommandSyntax syntax, CommandHandler handler, DeviceJob job = nullptr);
    Command(CommandSyntax syntax, std::nullptr_t) = delete;

    CommandSyntax syntax;
    CommandHandler run;
    DeviceJob job; // null for a command that serves no single devices (list) or serves them its own way
};

namespace commandtable {

// Every command in the order the help lists them. A new command is one row here plus its command file.
const QList<Command> &all();
// The rows' syntaxes, for clioptions.
const QList<CommandSyntax> &syntaxes();
// Null for a name no row has.
const Command *find(const QString &name);

} // namespace commandtable
