#pragma once

#include "clioptions.h"
#include "devicerunner.h"

// --wait: instead of the devices present at the start, serves each Veltrana adapter as it is plugged in
// (those plugged in already first), each once per plug-in and several at the same time, until Ctrl-C, --count
// devices, or --timeout seconds with no device new or being served. One line per device as it starts and as
// it ends (with --json the end is the device's object on one line and the lines go to standard error), the
// summary last. Returns 0 only when every device served succeeded; 2 when the adapters cannot be listed.
namespace stationmode {

int serve(const CliOptions &options, const devicerunner::Job &job);

} // namespace stationmode
