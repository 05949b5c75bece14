#pragma once

#include "firmware/fwthread.h"

#include <QString>

// The German text of a final transfer report, as the firmware dialog shows it and veltrana-cli prints it;
// empty for waiting and progress.
QString reportText(enum_fwupdate_t status);
