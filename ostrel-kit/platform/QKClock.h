#pragma once
// Time, replaceable for tests. Long waits in the program (retries after a failed load or
// save, the event stream's back-off, the idle limit of pooled connections) go through
// here so that a test can shorten or record them; nothing else changes behaviour.
#include <cstdint>
#include <functional>

namespace QKClock {

// Milliseconds since 1970-01-01 UTC (the wall clock; stored times use it).
int64_t nowMs();
// Seconds of a monotonic clock (typing pauses, idle ages).
double monotonic();

// Sleeps the calling thread for the given seconds. Tests may replace it.
void sleep(double seconds);

// The interval in milliseconds a main-thread timer should use for a wait of the given
// seconds; tests may scale it down.
int timerMs(double seconds);

// Replacements; pass an empty function to restore the real one.
// The clock fn may be called from any thread and must not call into QKClock; once
// setNowMs returns, the function it replaced is no longer running or called.
void setNowMs(std::function<int64_t()> fn);
void setSleep(std::function<void(double seconds)> fn);
void setTimerMs(std::function<int(double seconds)> fn);

} // namespace QKClock
