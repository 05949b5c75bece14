#pragma once

#include <QString>

// The device variant named by the version line: the letters "WS" or "W" in it (case matters).
enum class DeviceVariant
{
    Basic,
    W,
    WS
};

struct VersionInfo
{
    QString versionLine; // as the device sent it, e.g. "1.05WS"
    DeviceVariant variant = DeviceVariant::Basic;
    QString shownVersion; // without the variant letters, e.g. "1.05"
};

VersionInfo parseVersionLine(const QString &versionLine);

// "W", "WS" or "basic", as scripts name the variants.
QString variantName(DeviceVariant variant);

// The window keeps the variant as two flags.
DeviceVariant variantOf(bool variantW, bool variantWS);
