// A clock for watch tests: its sleeps move its own time on and run the
// test's script, so that a watch runs in-process, fast, with the same
// events on every run.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

#include "watch/clock.h"
#include "watch/watch.h"

namespace harness {

// 2026-12-20 11:05:00 UTC.
constexpr std::time_t base_time = 1797764700;

// A clock whose sleeps only move its time on and run the test's script:
// each interval's sleep moves to the next step (and the last one stops the
// watch); the pause before a retry runs the step's at_retry.
class ScriptClock : public korvane::watch::Clock {
public:
    int steps = 0;
    std::function<void(int step)> on_step;
    std::function<void(int step)> on_retry;

    std::int64_t steady_ms() override { return now_; }
    std::time_t wall() override { return base_time + static_cast<std::time_t>(now_ / 1000); }
    std::tm local(std::time_t t) override {
        std::tm tm{};
#ifdef _WIN32
        gmtime_s(&tm, &t);
#else
        gmtime_r(&t, &tm);
#endif
        return tm;
    }
    void sleep_ms(std::int64_t ms) override {
        now_ += ms;
        if (ms == korvane::watch::retry_pause_ms) {
            if (on_retry) on_retry(step_);
            return;
        }
        if (step_ == steps) {
            stop_ = true;
            return;
        }
        ++step_;
        if (on_step) on_step(step_);
    }
    bool stop_requested() override { return stop_; }

private:
    std::int64_t now_ = 0;
    int step_ = 0;
    bool stop_ = false;
};

}  // namespace harness
