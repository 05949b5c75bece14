#pragma once

#include <QLoggingCategory>

// The core's diagnostics, by subject. Front ends keep or mute them by name ("veltrana.*"); all but the
// exchange trace are on by default, as Qt has it for categories outside "qt.*".

// veltrana.discovery: the D2XX devices' serial numbers and descriptions, "No FTDI Device", a missing library
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)
// veltrana.link: every frame written, the reply or the time-out; its debug output is off by default
Q_DECLARE_LOGGING_CATEGORY(lcLink)
// veltrana.lowlatency: an adapter without the low-latency mode, a flag not given back
Q_DECLARE_LOGGING_CATEGORY(lcLowLatency)
// veltrana.session: the readout's "DATA AVAILABLE!" and "RECEIVED!"
Q_DECLARE_LOGGING_CATEGORY(lcSession)
// veltrana.firmware: every firmware line sent
Q_DECLARE_LOGGING_CATEGORY(lcFirmware)
// veltrana.telegram: a telegram listener opened, closed, each telegram, a port lost
Q_DECLARE_LOGGING_CATEGORY(lcTelegram)
// veltrana.flashjob: the steps of a device's flash, its backup and journal entries, what went back
Q_DECLARE_LOGGING_CATEGORY(lcFlashJob)
