#include "QKClock.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {
std::mutex lock;
std::function<int64_t()> nowFn;
std::function<void(double)> sleepFn;
std::function<int(double)> timerFn;

template <typename F> F get(const F &f)
{
    std::lock_guard<std::mutex> g(lock);
    return f;
}
}

namespace QKClock {

int64_t nowMs()
{
    {
        // Called under the lock: once setNowMs returns, the clock it replaced (and what
        // that captured, often a test's fixture) is no longer in use on any thread.
        std::lock_guard<std::mutex> g(lock);
        if (nowFn)
            return nowFn();
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double monotonic()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep(double seconds)
{
    if (auto f = get(sleepFn))
        return f(seconds);
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int timerMs(double seconds)
{
    if (auto f = get(timerFn))
        return f(seconds);
    return int(seconds * 1000.0 + 0.5);
}

void setNowMs(std::function<int64_t()> fn)
{
    std::lock_guard<std::mutex> g(lock);
    nowFn = std::move(fn);
}

void setSleep(std::function<void(double)> fn)
{
    std::lock_guard<std::mutex> g(lock);
    sleepFn = std::move(fn);
}

void setTimerMs(std::function<int(double)> fn)
{
    std::lock_guard<std::mutex> g(lock);
    timerFn = std::move(fn);
}

} // namespace QKClock
