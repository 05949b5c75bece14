#ifndef INTERRUPT_H
#define INTERRUPT_H

namespace interrupt {

// Ctrl-C (SIGINT) and SIGTERM only raise a flag that the long commands poll: they stop their work, release
// their ports and end normally.
void install();
bool requested();

} // namespace interrupt

#endif // INTERRUPT_H
