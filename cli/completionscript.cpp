/*
 * Builds the text of three shell completion scripts from the command list: bash, zsh and fish each
 * string together fixed shell code and one piece per command, option or setting key. valueKind
 * sorts an option by what completes its value, and each shell's code turns that kind into its own
 * completion call, while optionsOf and operandSuffix give all three the same view of a command.
 * Names, descriptions and setting values are written into the script as fixed words, but ports and
 * serial numbers are fetched by running the tool whenever the user completes. The order of the
 * pieces counts, since a shell's case takes the first branch that matches.
 */
#include "completionscript.h"

#include "settings/settingkeys.h"

#include <QStringList>

namespace {

// What the shell offers for an option's value, by the value name the help shows.
enum class ValueKind
{
    Switch, // no value
    Typed,  // a number, a version, an address: nothing to offer
    Port,
    Serial,
    File,
    Folder
};

// The port and serial kinds are recognised by the value names those two options carry themselves,
// so they follow a change in clioptions; DATEI and ORDNER are matched as literal words here. A
// value name that matches nothing becomes Typed: the option is still listed, but its value gets no
// suggestions.
ValueKind valueKind(const OptionEntry &option)
{
    if (option.valueName.isEmpty())
        return ValueKind::Switch;
    if (option.valueName == clioptions::portOption().valueName)
        return ValueKind::Port;
    if (option.valueName == clioptions::serialOption().valueName)
        return ValueKind::Serial;
    if (option.valueName == QLatin1String("DATEI"))
        return ValueKind::File;
    if (option.valueName == QLatin1String("ORDNER"))
        return ValueKind::Folder;
    return ValueKind::Typed;
}

// --port and --serial name several devices; every other option is given once.
bool repeatable(const OptionEntry &option)
{
    return option.name == clioptions::portOption().name || option.name == clioptions::serialOption().name;
}

// The command's own options come first, then those common to the commands. The shared ones are
// appended to a copy, so the table's row stays as it is.
QList<OptionEntry> optionsOf(const CommandSyntax &command)
{
    return QList<OptionEntry>(command.options) << clioptions::commonOptions();
}

// "hex" for a file operand shown as DATEI.hex, else empty.
QString operandSuffix(const CommandSyntax &command)
{
    // For DATEI.hex the last dot is at index 5, so mid(6) gives "hex". Without a dot, lastIndexOf
    // gives -1 and the result is empty, which callers take as "offer files of any kind".
    const int dot = command.arguments.lastIndexOf(QLatin1Char('.'));
    if (command.operands != Operands::File || dot < 0 || command.arguments.endsWith(QLatin1String("...")))
        return QString();
    return command.arguments.mid(dot + 1);
}

// Quotes for bash and zsh, where nothing can be escaped inside single quotes: a quote in the text
// closes the string, adds an escaped quote and opens it again. So it's becomes 'it'\''s'. Fish has
// other rules and uses fishQuoted.
QString singleQuotedShell(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The line that turns `veltrana-cli list --json` into the ports ($2 = port) or serial numbers ($2 = serial):
// the indented JSON has one key per line.
const char listedSed[] = R"sed(sed -n 's/^ *"'"$2"'": "\(.*\)",\{0,1\}$/\1/p')sed";

// Ends the comment line that each script starts with "# ... completion for ", which is why it has
// no # of its own and must keep its newline.
const char header[] = "veltrana-cli, made from its command table when the tool was built.\n";

} // namespace

namespace completionscript {

// The script works out the command from the words before the cursor, then tries in turn the value
// of an option, the option names and the operand. Each `return` in the shell text ends the search,
// so a later step runs only when the earlier ones did not apply.
QString bash(const QList<CommandSyntax> &commands)
{
    QStringList commandNames;
    for (const CommandSyntax &command : commands)
        commandNames << command.name;
    QStringList toolOptions;
    for (const OptionEntry &option : clioptions::toolOptions())
        toolOptions << QStringLiteral("--") + option.name;

    QString text = QStringLiteral("# bash completion for ") + QLatin1String(header);
    // In the sed expression the single quotes close around "$2", so the shell fills in the key
    // while the rest reaches sed untouched. With $2 = port, the line `"port": "X1",` comes out as
    // X1; lines with other keys print nothing because of -n.
    text +=
        QStringLiteral(
            "\n# The Veltrana ports ($2 = port) or their adapters' serial numbers ($2 = serial) as the tool "
            "($1)\n# lists them.\n"
            "_veltrana_cli_listed()\n{\n    \"$1\" list --json 2>/dev/null | %1\n}\n\n")
            .arg(QLatin1String(listedSed));
    // `-n =` keeps --port=X1 and KEY=VALUE whole in $cur. The word loop skips --verbose, so
    // `--verbose write` still finds write as the command. Later --port=X1 is split into
    // prev=--port and cur=X1, so that both ways of giving a value reach the same `case $prev`
    // branches. QString::arg replaces only a % followed by a number, so the shell's %% passes
    // through unchanged.
    text += QStringLiteral("_veltrana_cli()\n{\n"
                           "    local cur prev words cword\n"
                           "    _init_completion -n = || return\n"
                           "    local tool=${words[0]} command='' i\n"
                           "    __expand_tilde_by_ref tool\n"
                           "    for ((i = 1; i < cword; i++)); do\n"
                           "        if [[ ${words[i]} != --verbose ]]; then\n"
                           "            command=${words[i]}\n"
                           "            break\n"
                           "        fi\n"
                           "    done\n"
                           "    if [[ -z $command && $cur == -* ]]; then\n"
                           "        COMPREPLY=($(compgen -W %1 -- \"$cur\"))\n"
                           "        return\n"
                           "    elif [[ -z $command ]]; then\n"
                           "        COMPREPLY=($(compgen -W %2 -- \"$cur\"))\n"
                           "        return\n"
                           "    fi\n"
                           "    if [[ $cur == --*=* ]]; then\n"
                           "        prev=${cur%%=*}\n"
                           "        cur=${cur#*=}\n"
                           "    fi\n"
                           "    local options='' operand=''\n"
                           "    case $command in\n")
                .arg(singleQuotedShell(toolOptions.join(QLatin1Char(' '))),
                     singleQuotedShell(commandNames.join(QLatin1Char(' '))));
    // Writes one branch of `case $command` per command: first the inner case for option values,
    // then the variables `options` and `operand`, which the shared code after the case reads.
    for (const CommandSyntax &command : commands) {
        text += QStringLiteral("    %1)\n").arg(command.name);
        QString values;
        QStringList typed;
        QStringList names;
        for (const OptionEntry &option : optionsOf(command)) {
            names << QStringLiteral("--") + option.name;
            const QString name = QStringLiteral("--") + option.name;
            switch (valueKind(option)) {
            case ValueKind::Switch:
                break;
            case ValueKind::Typed:
                // Options with nothing to offer are collected and share one branch, written after
                // the loop, instead of getting one each.
                typed << name;
                break;
            case ValueKind::Port:
            case ValueKind::Serial:
                // Port and serial differ only in the word passed to _veltrana_cli_listed, which
                // picks the JSON key. "$tool" is the program as typed, with its tilde expanded
                // earlier, because a quoted variable would not expand it.
                values += QStringLiteral(
                              "        %1)\n            COMPREPLY=($(compgen -W \"$(_veltrana_cli_listed "
                              "\"$tool\" %2)\" -- \"$cur\"))\n            return\n            ;;\n")
                              .arg(name, valueKind(option) == ValueKind::Port ? QStringLiteral("port")
                                                                              : QStringLiteral("serial"));
                break;
            case ValueKind::File:
                values +=
                    QStringLiteral("        %1)\n            _filedir\n            return\n            ;;\n")
                        .arg(name);
                break;
            case ValueKind::Folder:
                values += QStringLiteral(
                              "        %1)\n            _filedir -d\n            return\n            ;;\n")
                              .arg(name);
                break;
            }
        }
        // The branch only returns, so that after such an option neither option names nor operands
        // are offered in place of its value. With no such option it has to be left out, as a
        // branch without a pattern is a syntax error.
        if (!typed.isEmpty())
            values += QStringLiteral("        %1)\n            return\n            ;;\n")
                          .arg(typed.join(QStringLiteral(" | ")));
        if (!values.isEmpty())
            text += QStringLiteral("        case $prev in\n%1        esac\n").arg(values);
        text += QStringLiteral("        options=%1\n").arg(singleQuotedShell(names.join(QLatin1Char(' '))));
        // A command without operands leaves `operand` empty, and the script then offers the option
        // names even before a dash is typed.
        switch (command.operands) {
        case Operands::None:
            break;
        case Operands::File:
            text += QStringLiteral("        operand=file\n");
            break;
        case Operands::Assignments:
            text += QStringLiteral("        operand=assignment\n");
            break;
        }
        text += QStringLiteral("        ;;\n");
    }
    // These branches follow the commands. The word loop stops at the first word other than
    // --verbose, so --help arrives here as the command and is followed by the command names; an
    // unknown word gets nothing.
    text += QStringLiteral("    --help | -h | help)\n"
                           "        COMPREPLY=($(compgen -W %1 -- \"$cur\"))\n"
                           "        return\n"
                           "        ;;\n"
                           "    *)\n"
                           "        return\n"
                           "        ;;\n"
                           "    esac\n"
                           "    if [[ $cur == -* || -z $operand ]]; then\n"
                           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
                           "        return\n"
                           "    fi\n"
                           "    case $operand in\n"
                           "    file)\n"
                           "        case $command in\n")
                .arg(singleQuotedShell(commandNames.join(QLatin1Char(' '))));
    // Only file commands with a suffix get a branch here. The `*)` branch written next takes the
    // other file commands with a plain _filedir, so it has to stay last.
    for (const CommandSyntax &command : commands) {
        if (!operandSuffix(command).isEmpty())
            text += QStringLiteral("        %1)\n            _filedir %2\n            ;;\n")
                        .arg(command.name, operandSuffix(command));
    }
    text += QStringLiteral("        *)\n"
                           "            _filedir\n"
                           "            ;;\n"
                           "        esac\n"
                           "        ;;\n"
                           "    assignment)\n"
                           "        if [[ $cur == *=* ]]; then\n"
                           "            local values=''\n"
                           "            case ${cur%%=*} in\n");
    // Keys are collected with their "=" for the word list, while the same loop writes a branch for
    // each key that has fixed choices. A key without choices leaves `values` empty, so nothing is
    // offered after its "=".
    QStringList keys;
    for (const SettingKey &key : settingkeys::all()) {
        keys << key.name() + QLatin1Char('=');
        const QStringList choices = settingkeys::choices(key);
        if (!choices.isEmpty())
            text += QStringLiteral("            %1) values=%2 ;;\n")
                        .arg(key.name(), singleQuotedShell(choices.join(QLatin1Char(' '))));
    }
    // Only the part after "=" is offered, because readline treats "=" as a word break and replaces
    // just what follows it. nospace keeps the cursor right behind KEY= so that the value can be
    // typed on.
    text += QStringLiteral("            esac\n"
                           "            COMPREPLY=($(compgen -W \"$values\" -- \"${cur#*=}\"))\n"
                           "        else\n"
                           "            COMPREPLY=($(compgen -W %1 -- \"$cur\"))\n"
                           "            compopt -o nospace\n"
                           "        fi\n"
                           "        ;;\n"
                           "    esac\n"
                           "}\n"
                           "complete -F _veltrana_cli veltrana-cli\n")
                .arg(singleQuotedShell(keys.join(QLatin1Char(' '))));
    return text;
}

namespace {

// An explanation in brackets of one option word for zsh's _arguments, inside single quotes.
QString zshExplanation(const QString &text)
{
    // The backslash has to be doubled first, or the ones added for the brackets would be doubled
    // too. The quote comes last for the same reason: its '\'' holds a backslash meant for the
    // shell. A text [x] becomes \[x\], so the bracket does not end the explanation early.
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('['), QLatin1String("\\["));
    escaped.replace(QLatin1Char(']'), QLatin1String("\\]"));
    escaped.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return escaped;
}

// Builds one quoted _arguments specification, such as '--NAME=[text]:VALUE:action'. A leading *
// lets the option be offered again after it was used. The description is already escaped for
// single quotes, so the word is wrapped in bare quotes at the end; singleQuotedShell would escape
// it twice.
QString zshOptionWord(const OptionEntry &option)
{
    QString word = repeatable(option) ? QStringLiteral("*") : QString();
    word += QStringLiteral("--") + option.name;
    const ValueKind kind = valueKind(option);
    // The "=" lets the value follow either in the same word or as the next one; a switch must not
    // have it, since it takes no value.
    if (kind != ValueKind::Switch)
        word += QLatin1Char('=');
    word += QLatin1Char('[') + zshExplanation(option.description) + QLatin1Char(']');
    switch (kind) {
    case ValueKind::Switch:
        break;
    case ValueKind::Typed:
        // The single space as action makes zsh show the value name as a hint without offering
        // matches.
        word += QStringLiteral(":%1: ").arg(option.valueName);
        break;
    case ValueKind::Port:
        word += QStringLiteral(":%1:_veltrana_cli_listed port").arg(option.valueName);
        break;
    case ValueKind::Serial:
        word += QStringLiteral(":%1:_veltrana_cli_listed serial").arg(option.valueName);
        break;
    case ValueKind::File:
        word += QStringLiteral(":%1:_files").arg(option.valueName);
        break;
    case ValueKind::Folder:
        word += QStringLiteral(":%1:_files -/").arg(option.valueName);
        break;
    }
    return QLatin1Char('\'') + word + QLatin1Char('\'');
}

} // namespace

QString zsh(const QList<CommandSyntax> &commands)
{
    // #compdef has to be the very first line, as compinit reads it there to tie the file to the
    // command.
    QString text = QStringLiteral("#compdef veltrana-cli\n# zsh completion for ") + QLatin1String(header);
    // The shared sed text reads $2, but here the key is the last argument, held in $key, so the
    // name is swapped before insertion. `${(f)...}` splits the output into one entry per line, and
    // `${~...}` lets a tilde in the typed tool path expand.
    text +=
        QStringLiteral(
            "\n# The Veltrana ports (last argument port) or their adapters' serial numbers (serial) as the "
            "tool on the\n# command line lists them; _arguments puts compadd's options before that "
            "argument.\n"
            "(( $+functions[_veltrana_cli_listed] )) ||\n"
            "_veltrana_cli_listed() {\n"
            "    local key=${@[-1]}\n"
            "    local -a found\n"
            "    found=(${(f)\"$(${~_veltrana_cli_tool} list --json 2>/dev/null | %1)\"})\n"
            "    compadd \"${@[1,-2]}\" -a found\n"
            "}\n\n")
            .arg(QString::fromLatin1(listedSed).replace(QLatin1String("$2"), QLatin1String("$key")));
    // `compset -P '*='` moves the typed KEY= out of the word into IPREFIX, so the branches match
    // on "KEY=" and compadd sees only the value.
    text +=
        QStringLiteral("# write's KEY=VALUE: the keys, then the values a key takes where they are a short "
                       "list.\n"
                       "(( $+functions[_veltrana_cli_assignment] )) ||\n"
                       "_veltrana_cli_assignment() {\n"
                       "    local -a expl\n"
                       "    if compset -P '*='; then\n"
                       "        case $IPREFIX in\n");
    QStringList keys;
    for (const SettingKey &key : settingkeys::all()) {
        // Unlike in bash and fish, the keys are kept without "=", because `compadd -S =` adds it
        // as a suffix.
        keys << key.name();
        const QStringList choices = settingkeys::choices(key);
        if (!choices.isEmpty())
            text += QStringLiteral("        %1=) _wanted values expl %1 compadd %2 ;;\n")
                        .arg(key.name(), choices.join(QLatin1Char(' ')));
    }
    text += QStringLiteral("        *) _message Wert ;;\n"
                           "        esac\n"
                           "    else\n"
                           "        _wanted keys expl KEY compadd -S = %1\n"
                           "    fi\n"
                           "}\n\n")
                .arg(keys.join(QLatin1Char(' ')));

    // The tool's name is saved before _arguments runs, because words[1] holds the command, not the
    // tool, once the `argument` state is reached. Zsh locals are visible in called functions,
    // which is how _veltrana_cli_listed gets at it.
    text += QStringLiteral("_veltrana-cli() {\n"
                           "    local curcontext=$curcontext state state_descr line ret=1\n"
                           "    local _veltrana_cli_tool=$words[1]\n"
                           "    typeset -A opt_args\n"
                           "    _arguments -C \\\n");
    for (const OptionEntry &option : clioptions::toolOptions()) {
        // --verbose may stand before the command; --help and --version end the line.
        if (option.name == QLatin1String("verbose"))
            text += QStringLiteral("        '*--%1[%2]' \\\n")
                        .arg(option.name, zshExplanation(option.description));
        else
            text += QStringLiteral("        '(- : *)--%1[%2]' \\\n")
                        .arg(option.name, zshExplanation(option.description));
    }
    // The first operand leads to the `command` state and everything after it to `argument`. The
    // double colon in '*::' cuts `words` down to start at the command, which both the `case
    // $words[1]` and the inner _arguments calls depend on.
    text += QStringLiteral("        ':Befehl:->command' \\\n"
                           "        '*::Argument:->argument' && ret=0\n"
                           "    case $state in\n"
                           "    command)\n"
                           "        local -a commands\n"
                           "        commands=(\n");
    // _describe splits each entry at the colon into the command and the summary shown beside it.
    for (const CommandSyntax &command : commands)
        text += QStringLiteral("            %1\n")
                    .arg(singleQuotedShell(command.name + QLatin1Char(':') + command.summary));
    text += QStringLiteral("        )\n"
                           "        _describe -t commands Befehl commands && ret=0\n"
                           "        ;;\n"
                           "    argument)\n"
                           "        curcontext=${curcontext%:*:*}:veltrana-cli-$words[1]:\n"
                           "        case $words[1] in\n");
    for (const CommandSyntax &command : commands) {
        // Every line of this call ends in a backslash, so the options and operands that follow
        // belong to one shell command; the `&& ret=0` written after the switch ends it.
        text += QStringLiteral("        %1)\n            _arguments -s -S \\\n").arg(command.name);
        for (const OptionEntry &option : optionsOf(command))
            text += QStringLiteral("                %1 \\\n").arg(zshOptionWord(option));
        switch (command.operands) {
        case Operands::None:
            break;
        case Operands::File:
            if (operandSuffix(command).isEmpty())
                text += QStringLiteral("                ':%1:_files' \\\n").arg(command.arguments);
            else
                text += QStringLiteral("                ':%1:_files -g \"*.%2(-.)\"' \\\n")
                            .arg(command.arguments, operandSuffix(command));
            break;
        case Operands::Assignments:
            text +=
                QStringLiteral("                '*:%1:_veltrana_cli_assignment' \\\n").arg(command.arguments);
            break;
        }
        text += QStringLiteral("                && ret=0\n            ;;\n");
    }
    // The last line calls the function just defined, because zsh runs the whole file as the
    // function body on first use and would otherwise offer nothing that time.
    text += QStringLiteral("        esac\n"
                           "        ;;\n"
                           "    esac\n"
                           "    return ret\n"
                           "}\n\n"
                           "_veltrana-cli \"$@\"\n");
    return text;
}

namespace {

// Inside fish's single quotes a backslash escapes a quote or another backslash, so it's becomes
// 'it\'s'. Backslashes go first, or those added for the quotes would be doubled.
QString fishQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Writes one `complete` line that holds only while `command` is the command on the line. The name
// goes unquoted into the condition, which fish runs as code; the caller passes '' to mean that no
// command has been typed yet.
QString fishOption(const QString &command, const OptionEntry &option)
{
    QString line = QStringLiteral("complete -c veltrana-cli -n %1 -l %2")
                       .arg(fishQuoted(QStringLiteral("__veltrana_cli_on ") + command), option.name);
    // -x demands a value and keeps files out of the suggestions. For a file, -F has to turn them
    // back on, because the script switches files off for the whole tool with `complete -c
    // veltrana-cli -f`.
    switch (valueKind(option)) {
    case ValueKind::Switch:
        break;
    case ValueKind::Typed:
        line += QStringLiteral(" -x");
        break;
    case ValueKind::Port:
        line += QStringLiteral(" -x -a '(__veltrana_cli_listed port)'");
        break;
    case ValueKind::Serial:
        line += QStringLiteral(" -x -a '(__veltrana_cli_listed serial)'");
        break;
    case ValueKind::File:
        line += QStringLiteral(" -r -F");
        break;
    case ValueKind::Folder:
        line += QStringLiteral(" -x -a '(__fish_complete_directories)'");
        break;
    }
    return line + QStringLiteral(" -d %1\n").arg(fishQuoted(option.description));
}

} // namespace

QString fish(const QList<CommandSyntax> &commands)
{
    QString text = QStringLiteral("# fish completion for ") + QLatin1String(header);
    // `string replace -rf` prints only the lines it changed, so it does the work of both the match
    // and the print in the sed version. __veltrana_cli_on skips --verbose just as bash's word loop
    // does and leaves `command` empty when no other word is found.
    text += QStringLiteral("\n# The Veltrana ports ($argv[1] = port) or their adapters' serial numbers "
                           "($argv[1] = serial) as the "
                           "tool\n# on the command line lists them.\n"
                           "function __veltrana_cli_listed\n"
                           "    set -l tool (commandline -opc)[1]\n"
                           "    command $tool list --json 2>/dev/null | string replace -rf '^ "
                           "*\"'$argv[1]'\": \"(.*)\",?$' '$1'\n"
                           "end\n\n"
                           "# Whether the command on the line is $argv[1] (empty: none yet).\n"
                           "function __veltrana_cli_on\n"
                           "    set -l command\n"
                           "    for word in (commandline -opc)[2..-1]\n"
                           "        if test \"$word\" != --verbose\n"
                           "            set command $word\n"
                           "            break\n"
                           "        end\n"
                           "    end\n"
                           "    test \"$command\" = \"$argv[1]\"\n"
                           "end\n\n");
    // Completing for a command name that has no completions yields fish's ordinary file
    // suggestions. The description after the tab is cut off before the path is tested.
    text += QStringLiteral(
        "# The files ending in .$argv[1], in any case, and the folders that may hold them.\n"
        "function __veltrana_cli_files\n"
        "    set -l token (commandline -ct)\n"
        "    for path in (complete -C \"__fish_command_without_completions $token\" | string replace -r "
        "'\\t.*' '')\n"
        "        if string match -q -- '*/' $path; or string match -qi -- \"*.$argv[1]\" $path\n"
        "            echo $path\n"
        "        end\n"
        "    end\n"
        "end\n\n");
    text += QStringLiteral(
        "# write's KEY=VALUE: the keys, then the values a key takes where they are a short list.\n"
        "function __veltrana_cli_assignment\n"
        "    set -l token (commandline -ct)\n"
        "    switch $token\n");
    QStringList keys;
    for (const SettingKey &key : settingkeys::all()) {
        keys << key.name() + QLatin1Char('=');
        const QStringList choices = settingkeys::choices(key);
        // Fish needs the whole word, not just the value, so the key is repeated through the
        // separator: key K with choices a and b gives K=a K=b.
        if (!choices.isEmpty())
            text += QStringLiteral("        case '%1=*'\n            printf '%s\\n' %1=%2\n")
                        .arg(key.name(), choices.join(QLatin1Char(' ') + key.name() + QLatin1Char('=')));
    }
    // The empty '*=*' branch catches keys without choices, which would otherwise fall to '*' and
    // be offered the key list again.
    text += QStringLiteral("        case '*=*'\n"
                           "        case '*'\n"
                           "            printf '%s\\n' %1\n"
                           "    end\n"
                           "end\n\n"
                           "complete -c veltrana-cli -f\n")
                .arg(keys.join(QLatin1Char(' ')));
    for (const OptionEntry &option : clioptions::toolOptions())
        text += fishOption(QStringLiteral("''"), option);
    for (const CommandSyntax &command : commands)
        text += QStringLiteral("complete -c veltrana-cli -n \"__veltrana_cli_on ''\" -a %1 -d %2\n")
                    .arg(command.name, fishQuoted(command.summary));
    // The condition in `on` restricts a command's operands to that command, as fishOption does for
    // its options.
    for (const CommandSyntax &command : commands) {
        text += QLatin1Char('\n');
        for (const OptionEntry &option : optionsOf(command))
            text += fishOption(command.name, option);
        const QString on = fishQuoted(QStringLiteral("__veltrana_cli_on ") + command.name);
        switch (command.operands) {
        case Operands::None:
            break;
        case Operands::File:
            if (operandSuffix(command).isEmpty())
                text += QStringLiteral("complete -c veltrana-cli -n %1 -F\n").arg(on);
            else
                text += QStringLiteral("complete -c veltrana-cli -n %1 -a '(__veltrana_cli_files %2)'\n")
                            .arg(on, operandSuffix(command));
            break;
        case Operands::Assignments:
            text +=
                QStringLiteral("complete -c veltrana-cli -n %1 -a '(__veltrana_cli_assignment)'\n").arg(on);
            break;
        }
    }
    return text;
}

} // namespace completionscript
