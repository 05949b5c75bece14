#pragma once

#include "sim/linesetting.h"

#include <QByteArray>

// What a UART set to `tool` makes of characters sent on `device`: parity and framing errors read as NUL, the
// way Qt configures the port (INPCK without IGNPAR/PARMRK). Empty when either side has no baud rate.
QByteArray garbledOnLine(const QByteArray &bytes, const LineSetting &device, const LineSetting &tool);
