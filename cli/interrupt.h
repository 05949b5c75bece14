#pragma once

namespace interrupt {

// Ctrl-C (SIGINT) and SIGTERM only raise a flag that flash and monitor poll: they stop their work, release
// their ports and end normally. Only they install it: the other commands do not poll, so the signal's default
// ends them at once (a script's timeout must stop a read of a silent device).
void install();
bool requested();

} // namespace interrupt
