/*
 * Installs a Qt message handler that drops one warning, matched by its exact text, and passes
 * every other message to the previous handler.
 */
#include "platformnoise.h"

#include <QString>
#include <QtGlobal>

namespace {

QtMessageHandler next = nullptr;

void dropSizeHintWarning(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && text == QLatin1String("This plugin does not support propagateSizeHints()"))
        return;
    if (next)
        next(type, context, text);
}

} // namespace

void dropPlatformNoise()
{
    next = qInstallMessageHandler(dropSizeHintWarning);
}
