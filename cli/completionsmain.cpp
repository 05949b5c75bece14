// Writes veltrana-cli's shell completions at build time: completionsmain BASH_FILE ZSH_FILE FISH_FILE.
#include "commandtable.h"
#include "completionscript.h"

#include <QFile>

#include <cstdio>

namespace {

// Replaces the whole file with the text as UTF-8. A failure to open or write is reported with the
// path, and the caller gets false.
bool write(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // With exactly three paths given, argv[1] to argv[3] exist.
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BASH_FILE ZSH_FILE FISH_FILE\n", argv[0]);
        return 2;
    }
    const QList<CommandSyntax> &commands = commandtable::syntaxes();
    // The && stops at the first failure, so later scripts are not written. Exit status 1 means a
    // failed write, 2 a wrong call.
    const bool written = write(QString::fromLocal8Bit(argv[1]), completionscript::bash(commands)) &&
                         write(QString::fromLocal8Bit(argv[2]), completionscript::zsh(commands)) &&
                         write(QString::fromLocal8Bit(argv[3]), completionscript::fish(commands));
    return written ? 0 : 1;
}
