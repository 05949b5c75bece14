/*
 * Turns SIGINT and SIGTERM into a flag that running work polls through requested(), once install()
 * has been called.
 */
#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<bool> flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onSignal(int)
{
    flag = true;
}

} // namespace

namespace interrupt {

void install()
{
    // Zeroed flags leave SA_RESTART out, so a signal can interrupt a blocking system call.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool requested()
{
    return flag;
}

} // namespace interrupt
