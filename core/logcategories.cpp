#include "logcategories.h"

Q_LOGGING_CATEGORY(lcDiscovery, "veltrana.discovery")
// A line per frame and reply would flood a window's standard error: the trace is for support, switched on
// with QT_LOGGING_RULES="veltrana.link.debug=true".
Q_LOGGING_CATEGORY(lcLink, "veltrana.link", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLowLatency, "veltrana.lowlatency")
Q_LOGGING_CATEGORY(lcSession, "veltrana.session")
Q_LOGGING_CATEGORY(lcFirmware, "veltrana.firmware")
Q_LOGGING_CATEGORY(lcTelegram, "veltrana.telegram")
Q_LOGGING_CATEGORY(lcFlashJob, "veltrana.flashjob")
