// The watch's clock and sleep, passed to the watch loop so that a test can
// run it in-process with a clock of its own: no real sleep, the same
// events on every run.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/notify.h"

namespace korvane {
namespace watch {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a clock that never goes back: ages and intervals.
    virtual std::int64_t steady_ms() = 0;
    // The time of day, for the time stamps.
    virtual std::time_t wall() = 0;
    // The local time of a time stamp.
    virtual std::tm local(std::time_t t) = 0;
    // Sleeps ms milliseconds, or less when a stop is asked for meanwhile.
    virtual void sleep_ms(std::int64_t ms) = 0;
    // True once the watch is to end (SIGINT, SIGTERM, SIGHUP, Ctrl+C, Ctrl+Break).
    virtual bool stop_requested() = 0;
    // The change notifications a wait may end on (watch/changes.h); null
    // when there are none, and the wait is the sleep alone.
    virtual platform::Notifier* notifier() { return nullptr; }
    // Why notifier() is null when the host was asked for one; empty otherwise.
    virtual std::string notifier_failure() { return std::string(); }
};

// The system's clock, with the host's notifier, made when it is first
// asked for.  While it exists, SIGINT, SIGTERM and SIGHUP (on
// Windows Ctrl+C, Ctrl+Break and the console's closing) ask for a stop instead of
// ending the process; its destruction puts the previous handlers back.
std::unique_ptr<Clock> system_clock();

// Seconds east of UTC of the local time tm of t (tm as Clock::local gives it).
long utc_offset(std::time_t t, const std::tm& tm);

}  // namespace watch
}  // namespace korvane
