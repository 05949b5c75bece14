#pragma once

#include "clioptions.h"

#include <QList>
#include <QString>

// veltrana-cli's shell completions, written from the command table the parser and the help use, so that a
// new command or option is completed as soon as the help shows it. An option's value is completed by what
// its value name says: PORT the Veltrana ports and SN their adapters' serial numbers (both from
// `veltrana-cli list --json`, run as typed on the command line), DATEI a file, ORDNER a folder; write's
// keys and their short lists of values come from the core's setting keys.
namespace completionscript {

QString bash(const QList<CommandSyntax> &commands);
QString zsh(const QList<CommandSyntax> &commands);
QString fish(const QList<CommandSyntax> &commands);

} // namespace completionscript
