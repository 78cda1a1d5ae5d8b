#include "watch/watch.h"

#include <utility>

#include "watch/changes.h"
#include "watch/events.h"
#include "watch/snapshot.h"

namespace korvane {
namespace watch {

namespace {

class Watch {
public:
    Watch(const Settings& s, Clock& clock, const ReadOnce& read, TextOut& out)
        : settings_(s),
          clock_(clock),
          read_(read),
          out_(out),
          events_(out, s.json, s.codepage, s.alert_ms),
          changes_(clock, s.err ? s.err : stderr, s.log ? log_warning : "") {
        events_.log_to(s.log);
    }

    void run(model::ReportSink* first_report) {
        Outcome o = read_with_retry(first_report);
        stamp();
        // A first text report cut short by a failure ends without a line end.
        const std::string& m = cur_->end.message;
        if (first_report && !settings_.json && o != Outcome::read && !m.empty() && m.back() != '\n') out_.line_end();
        events_.watch_started(settings_.interval_ms);
        settle(o);
        while (out_.ok() && !clock_.stop_requested()) {
            pause();
            if (clock_.stop_requested()) break;
            o = read_with_retry(nullptr);
            stamp();
            settle(o);
        }
        out_.flush();
    }

private:
    enum class Outcome { read, failed, no_file };

    // Until the interval is over, or a change in a directory of the files
    // read comes first: the lock file's, its network control file's.
    void pause() {
        if (!changes_.notified()) {
            clock_.sleep_ms(settings_.interval_ms);
            return;
        }
        for (const std::string* path : {&prev_->host_path, &prev_->net_host_path}) {
            const std::string dir = directory_of(*path);
            if (dir.empty()) continue;
            bool known = false;
            for (const std::string& d : dirs_) known = known || d == dir;
            if (!known && dirs_.size() < most_dirs) dirs_.push_back(dir);
        }
        // A watch that is over (its directory gone) is added again when the directory is back.
        for (const std::string& d : dirs_) changes_.watch(d);
        changes_.wait_until(clock_.steady_ms() + settings_.interval_ms, true);
        changes_.forget();
    }
    // The directories watched: the lock file's and its network control file's,
    // of the file watched and of those it has named.
    static constexpr std::size_t most_dirs = 8;

    // One read into the current snapshot, and once more after a pause when
    // it fails or finds no file.
    Outcome read_with_retry(model::ReportSink* also) {
        const Outcome o = read_into(also);
        if (o == Outcome::read || clock_.stop_requested()) return o;
        clock_.sleep_ms(retry_pause_ms);
        return read_into(nullptr);
    }

    Outcome read_into(model::ReportSink* also) {
        cur_->clear();
        SnapshotSink sink(*cur_);
        Found found;
        if (also) {
            TeeSink tee(*also, sink);
            found = read_(tee);
        } else {
            found = read_(sink);
        }
        if (found == Found::no_file) return Outcome::no_file;
        return cur_->end.complete ? Outcome::read : Outcome::failed;
    }

    // The watch's times count from its first read: a lock's first sight
    // is kept in fewer bits than a clock's.
    void stamp() {
        const std::int64_t steady = clock_.steady_ms();
        if (!started_) start_ms_ = steady;
        started_ = true;
        now_ = steady - start_ms_;
        const std::time_t wall = clock_.wall();
        events_.at(wall, clock_.local(wall));
    }

    void settle(Outcome o) {
        if (o == Outcome::no_file) {
            // What the file held went with it; a failure before is over.
            if (!removed_) removed();
            failing_ = false;
        } else if (o == Outcome::failed) {
            if (!failing_) {
                failing_ = true;
                failed_since_ = now_;
                events_.read_failed(cur_->end);
            }
        } else {
            // Locks first seen now may be older when no read saw the file just before.
            const bool unknown_before = failing_ || !have_baseline_;
            if (failing_) events_.read_again(now_ - failed_since_);
            failing_ = false;
            if (removed_) events_.lock_file(true);
            removed_ = false;
            if (!cur_->users_loaded && prev_->users_loaded) {
                // The network control file did not read this time: nobody logged out for it.
                cur_->users = prev_->users;
                cur_->users_loaded = true;
            }
            if (first_) {
                for (StoredLock& l : cur_->locks) begin_age(l, true);
                events_.watching(cur_->locks.size(), cur_->users.size());
            } else {
                // After a first read that failed, the previous state is empty
                // and everything read now is news.
                diff(unknown_before);
            }
            std::swap(prev_, cur_);
            have_baseline_ = true;
        }
        first_ = false;
        if (settings_.alert_ms > 0 && !failing_) alerts();
        if (settings_.clients) clients();
        out_.flush();
        if (settings_.log) settings_.log->flush();
    }

    // The lock file deleted: a file without locks, tables or a directory
    // lock from now on.  Its network control file, which only the lock file
    // names, is not read meanwhile: its users stay as they were.
    void removed() {
        removed_ = true;
        events_.lock_file(false);
        cur_->clear();
        cur_->users = prev_->users;
        cur_->users_loaded = prev_->users_loaded;
        diff(false);
        std::swap(prev_, cur_);
        have_baseline_ = true;
    }

    void begin_age(StoredLock& l, bool at_least) {
        l.set_first_seen(now_);
        l.set(StoredLock::age_at_least, at_least);
        l.set(StoredLock::alerted, false);
    }

    template <typename T, typename Less, typename OnlyA, typename OnlyB, typename Both>
    static void merge(std::vector<T>& a, std::vector<T>& b, Less less, OnlyA only_a, OnlyB only_b, Both both) {
        std::size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            if (j == b.size() || (i < a.size() && less(a[i], b[j]))) {
                only_a(a[i++]);
            } else if (i == a.size() || less(b[j], a[i])) {
                only_b(b[j++]);
            } else {
                both(a[i++], b[j++]);
            }
        }
    }

    void diff(bool unknown_before) {
        Snapshot& p = *prev_;
        Snapshot& c = *cur_;
        auto str_less = [](const std::string& x, const std::string& y) { return x < y; };
        auto user_less = [](const User& x, const User& y) { return x < y; };
        auto nothing = [](auto&) {};
        auto nothing2 = [](auto&, auto&) {};

        // What came: users, the directory lock, tables, then locks.
        merge(p.users, c.users, user_less, nothing, [&](User& u) { events_.user(true, u); }, nothing2);
        if (c.directory_lock && !p.directory_lock) events_.directory_lock(true);
        merge(p.tables, c.tables, str_less, nothing, [&](std::string& t) { events_.table(true, t); }, nothing2);
        // The locks of both reads, in the identities' order.
        const auto lock_merge = [&](auto only_p, auto only_c, auto both) {
            std::size_t i = 0, j = 0;
            while (i < p.locks.size() || j < c.locks.size()) {
                const int order = i == p.locks.size() ? 1 : j == c.locks.size() ? -1 : p.compare(i, c, j);
                if (order < 0)
                    only_p(i++);
                else if (order > 0)
                    only_c(j++);
                else
                    both(i++, j++);
            }
        };
        lock_merge(
            [](std::size_t) {},
            [&](std::size_t j) {
                begin_age(c.locks[j], unknown_before);
                events_.lock_acquired(c.lock(j));
            },
            [&](std::size_t i, std::size_t j) {
                c.locks[j].carry_age(p.locks[i]);
            });
        // What went: locks, tables, the directory lock, then users.
        lock_merge([&](std::size_t i) { events_.lock_released(p.lock(i), now_ - p.locks[i].first_seen_ms()); },
                   [](std::size_t) {}, [](std::size_t, std::size_t) {});
        merge(p.tables, c.tables, str_less, [&](std::string& t) { events_.table(false, t); }, nothing, nothing2);
        if (p.directory_lock && !c.directory_lock) events_.directory_lock(false);
        merge(p.users, c.users, user_less, [&](User& u) { events_.user(false, u); }, nothing, nothing2);
    }

    // --smb: the clients that came and went since the evidence was last had;
    // the first time only takes them in.
    void clients() {
        std::vector<WatchClient> now;
        if (!settings_.clients(now)) return;
        auto less = [](const WatchClient& x, const WatchClient& y) { return x < y; };
        auto nothing = [](auto&) {};
        auto nothing2 = [](auto&, auto&) {};
        if (clients_known_) {
            merge(clients_, now, less, nothing, [&](WatchClient& c) { events_.client(true, c); }, nothing2);
            merge(clients_, now, less, [&](WatchClient& c) { events_.client(false, c); }, nothing, nothing2);
        }
        clients_ = std::move(now);
        clients_known_ = true;
    }

    // Locks that have just passed the alert age, once each.
    void alerts() {
        for (std::size_t i = 0; i < prev_->locks.size(); ++i) {
            StoredLock& l = prev_->locks[i];
            if (l.has(StoredLock::alerted) || now_ - l.first_seen_ms() < settings_.alert_ms) continue;
            l.set(StoredLock::alerted, true);
            events_.lock_alert(prev_->lock(i), now_ - l.first_seen_ms());
        }
    }

    const Settings& settings_;
    Clock& clock_;
    const ReadOnce& read_;
    TextOut& out_;
    EventWriter events_;
    Changes changes_;
    std::vector<std::string> dirs_;
    Snapshot a_, b_;
    Snapshot* prev_ = &a_;  // the last good read
    Snapshot* cur_ = &b_;   // the read in hand
    bool have_baseline_ = false;
    bool first_ = true;
    bool failing_ = false;
    bool removed_ = false;  // the lock file read before is not there
    std::int64_t failed_since_ = 0;
    std::vector<WatchClient> clients_;
    bool clients_known_ = false;
    std::int64_t now_ = 0;
    std::int64_t start_ms_ = 0;
    bool started_ = false;
};

}  // namespace

void run_watch(const Settings& settings, Clock& clock, const ReadOnce& read, model::ReportSink* first_report,
               TextOut& out) {
    Watch w(settings, clock, read, out);
    w.run(first_report);
}

}  // namespace watch
}  // namespace korvane
