#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// What one call of veltrana-cli asks for, its values already checked.
struct CliOptions
{
    QString command;
    QStringList ports; // --port, in the order given, each once
    bool all = false;  // --all
    bool json = false;
    QString output;                             // read --output FILE
    QString file;                               // apply FILE, flash FILE.hex
    QList<QPair<QString, QString>> assignments; // write: key and the value text to send, in order
    bool withMeterReading = false;              // apply --with-meter-reading
    int count = 0;                              // monitor --count, 0 = until stopped
    int timeoutSeconds = 0;                     // monitor --timeout, 0 = none

    // Several devices answer as a JSON array, one device as an object.
    bool manyDevices() const { return all || ports.size() > 1; }
};

struct ParseOutcome
{
    enum Kind
    {
        Run,
        Help,
        Version,
        UsageError
    };
    Kind kind = UsageError;
    CliOptions options;
    QString text; // help text, version line or the German reason of a usage error
};

namespace clioptions {

// `arguments` as the process got them, program name first.
ParseOutcome parse(const QStringList &arguments);
// The tool's help for an empty command, else the command's.
QString helpText(const QString &command);
QString versionText();

} // namespace clioptions
