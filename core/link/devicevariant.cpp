/*
 * Derives the variant and the display text from a version line, and turns variants into names and
 * flag pairs into variants.
 */
#include "link/devicevariant.h"

VersionInfo parseVersionLine(const QString &versionLine)
{
    VersionInfo info;
    info.versionLine = versionLine;
    // WS is tested first because a line with "WS" also contains 'W'.
    if (versionLine.contains(QLatin1String("WS")))
        info.variant = DeviceVariant::WS;
    else if (versionLine.contains(QLatin1Char('W')))
        info.variant = DeviceVariant::W;
    info.shownVersion = versionLine;
    // Here too WS goes first: with 'W' removed before it, "1.05WS" would end as "1.05S".
    info.shownVersion.remove(QStringLiteral("WS"));
    info.shownVersion.remove(QLatin1Char('W'));
    return info;
}

QString variantName(DeviceVariant variant)
{
    switch (variant) {
    case DeviceVariant::W:
        return QStringLiteral("W");
    case DeviceVariant::WS:
        return QStringLiteral("WS");
    case DeviceVariant::Basic:
        break;
    }
    return QStringLiteral("basic");
}

// With both flags set, WS wins.
DeviceVariant variantOf(bool variantW, bool variantWS)
{
    if (variantWS)
        return DeviceVariant::WS;
    return variantW ? DeviceVariant::W : DeviceVariant::Basic;
}
