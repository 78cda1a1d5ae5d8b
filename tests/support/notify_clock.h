// A clock with a notifier of the test's own: the watch and the repeated
// scan run in-process on it, their waits ended by the notices the test
// scripts, at the times it scripts them, and every answer of the host's
// notifier (a remote file system, the limit, no notices, lost notices) given
// when the test asks for it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/notify.h"
#include "watch/clock.h"

namespace harness {

class NotifyClock : public korvane::watch::Clock, public korvane::platform::Notifier {
public:
    using Result = korvane::platform::WatchAdded::Result;

    // When the watch ends (its stop asked for).
    std::int64_t end_ms = 10000;
    // What add() answers for a directory (added when not named), and with what detail.
    std::map<std::string, std::pair<Result, std::string>> answers;
    // Every add() and every wait(), as asked.
    std::vector<std::string> added;
    int waits = 0;

    // At ms: action runs (it changes files), then what it says is noticed:
    // a name in dir, dir gone, lost notices, or notices that stop for dir.
    struct Step {
        std::int64_t at_ms;
        std::function<void()> action;
        std::string dir;
        std::string name;
        bool gone = false;
        bool overflow = false;
        bool unsupported = false;
    };
    std::vector<Step> script;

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
    void sleep_ms(std::int64_t ms) override { advance(now_ + ms); }
    bool stop_requested() override { return now_ >= end_ms; }
    korvane::platform::Notifier* notifier() override { return this; }

    korvane::platform::WatchAdded add(const std::string& dir) override {
        added.push_back(dir);
        korvane::platform::WatchAdded a;
        auto it = answers.begin();
        while (it != answers.end() && !ends_with(dir, it->first)) ++it;
        a.result = it == answers.end() ? Result::added : it->second.first;
        a.detail = it == answers.end() ? "" : it->second.second;
        if (a.result == Result::added || a.result == Result::remote) {
            a.id = next_id_++;
            ids_[dir] = a.id;
        }
        return a;
    }
    void remove(int id) override {
        for (auto it = ids_.begin(); it != ids_.end(); ++it)
            if (it->second == id) {
                ids_.erase(it);
                return;
            }
    }
    void wait(std::int64_t ms, korvane::platform::Wakeup& what) override {
        what.clear();
        ++waits;
        const std::int64_t until = now_ + ms;
        while (next_ < script.size() && script[next_].at_ms <= until) {
            Step& s = script[next_++];
            now_ = s.at_ms > now_ ? s.at_ms : now_;
            if (s.action) s.action();
            const auto id = s.dir.empty() ? ids_.end() : find_by_end(ids_, s.dir);
            if (s.overflow) what.overflow = true;
            if (id != ids_.end()) {
                if (s.unsupported)
                    what.unsupported.push_back(id->second);
                else
                    what.notices.push_back(korvane::platform::Notice{id->second, s.name, s.gone});
                if (s.gone || s.unsupported) ids_.erase(id);
            }
            if (!what.notices.empty() || what.overflow || !what.unsupported.empty()) return;
        }
        now_ = until;
    }

    // 2026-12-20 11:05:00 UTC.
    static constexpr std::time_t base_time = 1797764700;

    // A test names its directories below its own temporary directory by their last parts.
    static bool ends_with(const std::string& s, const std::string& end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    }
    // The entry whose directory ends with dir.
    template <class Map>
    static typename Map::iterator find_by_end(Map& m, const std::string& dir) {
        for (auto it = m.begin(); it != m.end(); ++it)
            if (ends_with(it->first, dir)) return it;
        return m.end();
    }

private:
    void advance(std::int64_t to) {
        // A sleep runs the actions it passes over; their notices are lost to it.
        while (next_ < script.size() && script[next_].at_ms <= to) {
            Step& s = script[next_++];
            if (s.action) s.action();
        }
        now_ = to;
    }

    std::int64_t now_ = 0;
    std::size_t next_ = 0;
    int next_id_ = 1;
    std::map<std::string, int> ids_;
};

}  // namespace harness
