#pragma once

#include <functional>

// Polls `condition` every few milliseconds, without running events (for a simulator's record, or from a
// thread of its own); false when `timeoutMs` passed first. Where events must run, QTRY_VERIFY does that.
bool waitFor(const std::function<bool()> &condition, int timeoutMs);
