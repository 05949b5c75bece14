#pragma once

#include "sim/simdevice.h"

#include <QString>
#include <QStringList>

#include <optional>

// veltrana-sim's command line as a value: the device, its faults, the bootloader's behaviour and what to
// start. Parsing starts nothing, so every option can be checked on its own.
struct SimConfig
{
    // The bootloader the launcher hands the line to. Lines count from 1; -1 = no such fault.
    struct Boot
    {
        bool announces = true;
        int announceEveryMs = 500; // 0: once when the port opens
        bool splitAnnounce = false;
        bool sendsGoAhead = true;
        int eraseMs = 500;
        int pageSize = 128;
        int silentAtLine = -1;
        int wrongAnswerAtLine = -1;
        int splitAnswerAtLine = -1;
        int unplugAtLine = -1;
        bool resetsSettings = false; // a flash brings the firmware back with factory settings
    };

    SimDevice::State state;
    SimDevice::Faults faults;
    bool silent = false;
    bool pulses = true;
    bool wireTiming = false;
    bool latencyModel = false;
    Boot boot;
    QString ttyName = QStringLiteral("ttyUSB0");
    bool serve = false;
    QStringList command; // the tool and its arguments, empty: veltrana-configtool beside the launcher

    // `arguments` as main() gets them (program name first). std::nullopt with the message in *error for a
    // malformed line (*unknownOption: the parser knew no such option or value was missing); --help leaves
    // *helpText filled and an empty *error.
    static std::optional<SimConfig> fromArguments(const QStringList &arguments, QString *error,
                                                  QString *helpText = nullptr, bool *unknownOption = nullptr);
    // "basic", "W" or "WS"
    static QString variantName(SimDevice::Variant variant);
};
