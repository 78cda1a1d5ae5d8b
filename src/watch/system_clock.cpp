// The system clock of the watch, and the stop that a signal asks for.
//
// The sleep is std::this_thread::sleep_for in slices of at most 50 ms, so a
// stop is seen quickly wherever the program runs: in a console, in a
// scheduled task without one, as a service.  A wait on the host's notifier
// sleeps whole instead: the stop wakes it (platform::wake_notifiers).  No console function is needed
// for it to work; SetConsoleCtrlHandler is only asked, and may fail.
#include "watch/clock.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/civil_date.h"

namespace korvane {
namespace watch {

namespace {

// Set from a signal handler (or, on Windows, the console's handler thread).
volatile std::sig_atomic_t stop_signal = 0;
std::atomic<bool> stop_flag{false};

extern "C" void on_stop_signal(int) {
    stop_signal = 1;
    platform::wake_notifiers();
}

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            stop_flag.store(true);
            platform::wake_notifiers();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns: give the loop a moment to
            // write its last line.
            stop_flag.store(true);
            platform::wake_notifiers();
            Sleep(500);
            return TRUE;
        default: return FALSE;
    }
}
#endif

class SystemClock : public Clock {
public:
    SystemClock() {
        stop_signal = 0;
        stop_flag.store(false);
        old_int_ = std::signal(SIGINT, on_stop_signal);
        old_term_ = std::signal(SIGTERM, on_stop_signal);
#ifdef SIGHUP
        // A terminal or session that has gone ends the watch as a stop
        // does, its last line written; one started to ignore hangups
        // (nohup) goes on ignoring them.
        old_hup_ = std::signal(SIGHUP, on_stop_signal);
        if (old_hup_ == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
#endif
#ifdef _WIN32
        handler_set_ = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
#endif
    }
    ~SystemClock() override {
#ifdef _WIN32
        if (handler_set_) SetConsoleCtrlHandler(on_console_event, FALSE);
#endif
        if (old_int_ != SIG_ERR) std::signal(SIGINT, old_int_);
        if (old_term_ != SIG_ERR) std::signal(SIGTERM, old_term_);
#ifdef SIGHUP
        if (old_hup_ != SIG_ERR) std::signal(SIGHUP, old_hup_);
#endif
    }
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;

    std::int64_t steady_ms() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    std::time_t wall() override { return std::time(nullptr); }
    std::tm local(std::time_t t) override {
        std::tm tm{};
#ifdef _WIN32
        localtime_s(&tm, &t);
#else
        localtime_r(&t, &tm);
#endif
        return tm;
    }
    void sleep_ms(std::int64_t ms) override {
        const std::int64_t until = steady_ms() + ms;
        for (std::int64_t left = ms; left > 0 && !stop_requested(); left = until - steady_ms())
            std::this_thread::sleep_for(std::chrono::milliseconds(left < slice_ms ? left : slice_ms));
    }
    bool stop_requested() override { return stop_signal != 0 || stop_flag.load(); }
    platform::Notifier* notifier() override {
        if (!asked_) {
            asked_ = true;
            notifier_ = platform::host_notifier(failure_);
        }
        return notifier_.get();
    }
    std::string notifier_failure() override { return failure_; }

private:
    bool asked_ = false;
    std::unique_ptr<platform::Notifier> notifier_;
    std::string failure_;
    static constexpr std::int64_t slice_ms = 50;
    using Handler = void (*)(int);
    Handler old_int_ = SIG_ERR;
    Handler old_term_ = SIG_ERR;
#ifdef SIGHUP
    Handler old_hup_ = SIG_ERR;
#endif
#ifdef _WIN32
    bool handler_set_ = false;
#endif
};


}  // namespace

std::unique_ptr<Clock> system_clock() { return std::make_unique<SystemClock>(); }

long utc_offset(std::time_t t, const std::tm& tm) {
    const std::int64_t local_seconds =
        days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    return static_cast<long>(local_seconds - static_cast<std::int64_t>(t));
}

}  // namespace watch
}  // namespace korvane
