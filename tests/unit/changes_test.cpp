// The directories the watch and the repeated scan read, watched through a
// notifier of the test's own: each answer of the host (a remote file
// system, the limit, no notices, lost notices, a directory gone) and what is
// read again, and said once, for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/notify_clock.h"
#include "watch/changes.h"

using harness::NotifyClock;
using korvane::watch::Changes;
using Result = korvane::platform::WatchAdded::Result;

namespace {

// What a Changes says on its standard error.
struct Said {
    std::FILE* f = harness::scratch_stream();
    ~Said() { std::fclose(f); }
    std::string text() const {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        return s;
    }
};

}  // namespace

// Each answer to a watch: whether the directory is watched, read every
// interval, and what is said (once for two directories alike).
TEST(Changes, EachAnswerOfTheHost) {
    struct Case {
        const char* name;
        Result answer;
        const char* detail;
        bool watched;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"added", Result::added, "", true, ""},
        {"a network file system", Result::remote, "NFS", false,
         "korvane: /a is on NFS, where changes made on other machines are not notified: its directories are read at "
         "every interval\n"},
        {"the limit", Result::limit, "the limit fs.inotify.max_user_watches is reached", false,
         "korvane: no more directories can be watched for changes (the limit fs.inotify.max_user_watches is "
         "reached): /a and those after it are read at every interval\n"},
        {"no notices", Result::unsupported, "Incorrect function", false,
         "korvane: /a gives no change notifications (Incorrect function): directories like it are read at every "
         "interval\n"},
        {"not to be watched", Result::failed, "No such file or directory", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotifyClock clock;
        clock.answers["/a"] = {c.answer, c.detail};
        clock.answers["/b"] = {c.answer, c.detail};
        Said err;
        Changes changes(clock, err.f);
        EXPECT_TRUE(changes.notified());
        EXPECT_EQ(changes.watch("/a"), c.watched);
        EXPECT_EQ(changes.watch("/b"), c.watched);
        EXPECT_EQ(changes.watch("/a"), c.watched);
        // Asked of the host once each.
        EXPECT_EQ(clock.added, (std::vector<std::string>{"/a", "/b"}));
        EXPECT_EQ(changes.must_read("/a"), !c.watched);
        EXPECT_EQ(err.text(), c.said);
    }
}

// A change of a lock file's or network control file's name ends an early
// wait a moment after it; a table's does not, nor a name in a directory not
// watched.
TEST(Changes, NotableNamesEndTheWait) {
    NotifyClock clock;
    clock.end_ms = 100000;
    clock.script = {{300, nullptr, "/a", "ORDERS.DB"},
                    {400, nullptr, "/c", "PDOXUSRS.LCK"},
                    {700, nullptr, "/b", "pdoxusrs.net"},
                    {705, nullptr, "/a", "PdoxUsrs.Lck"}};
    Said err;
    Changes changes(clock, err.f);
    changes.watch("/a");
    changes.watch("/b");
    EXPECT_TRUE(changes.wait_until(2000, true));
    // The first notable change, then settle_ms for the rest of the write.
    EXPECT_EQ(clock.steady_ms(), 700 + korvane::watch::settle_ms);
    EXPECT_TRUE(changes.must_read("/a"));
    EXPECT_TRUE(changes.must_read("/b"));
    changes.forget();
    EXPECT_FALSE(changes.must_read("/a"));
    EXPECT_FALSE(changes.wait_until(4000, true));
    EXPECT_EQ(clock.steady_ms(), 4000);
    EXPECT_EQ(err.text(), "");
}

// Without early, the wait lasts to its end and gathers every change.
TEST(Changes, WaitToTheEnd) {
    NotifyClock clock;
    clock.end_ms = 100000;
    clock.script = {{300, nullptr, "/a", "PDOXUSRS.LCK"}, {900, nullptr, "/b", "PARADOX.LCK"}};
    Said err;
    Changes changes(clock, err.f);
    changes.watch("/a");
    changes.watch("/b");
    changes.watch("/c");
    EXPECT_TRUE(changes.wait_until(2000, false));
    EXPECT_EQ(clock.steady_ms(), 2000);
    EXPECT_TRUE(changes.must_read("/a"));
    EXPECT_TRUE(changes.must_read("/b"));
    EXPECT_FALSE(changes.must_read("/c"));
}

// Lost notices: everything is read again, said once however often.
TEST(Changes, LostNoticesReadEverything) {
    NotifyClock clock;
    clock.end_ms = 100000;
    NotifyClock::Step lost{500, nullptr, "", ""};
    lost.overflow = true;
    NotifyClock::Step lost_again = lost;
    lost_again.at_ms = 2500;
    clock.script = {lost, lost_again};
    Said err;
    Changes changes(clock, err.f);
    changes.watch("/a");
    EXPECT_TRUE(changes.wait_until(2000, false));
    EXPECT_TRUE(changes.everything());
    EXPECT_TRUE(changes.must_read("/a"));
    changes.forget();
    EXPECT_FALSE(changes.must_read("/a"));
    EXPECT_TRUE(changes.wait_until(4000, false));
    EXPECT_TRUE(changes.must_read("/a"));
    EXPECT_EQ(err.text(), "korvane: change notifications were lost (too many at once): everything is read again\n");
}

// A directory gone (its watch over) is read, and watched again when asked;
// one whose notices stop is read at every interval from then on.
TEST(Changes, WatchesThatEnd) {
    NotifyClock clock;
    clock.end_ms = 100000;
    NotifyClock::Step gone{500, nullptr, "/a", ""};
    gone.gone = true;
    NotifyClock::Step stops{600, nullptr, "/b", ""};
    stops.unsupported = true;
    clock.script = {gone, stops};
    Said err;
    Changes changes(clock, err.f);
    changes.watch("/a");
    changes.watch("/b");
    changes.wait_until(2000, false);
    EXPECT_TRUE(changes.must_read("/a"));
    EXPECT_TRUE(changes.must_read("/b"));
    changes.forget();
    EXPECT_TRUE(changes.watch("/a"));
    EXPECT_FALSE(changes.watch("/b"));
    EXPECT_FALSE(changes.must_read("/a"));
    EXPECT_TRUE(changes.must_read("/b"));
    EXPECT_EQ(clock.added, (std::vector<std::string>{"/a", "/b", "/a"}));
    EXPECT_EQ(err.text(),
              "korvane: /b gives no change notifications any more: directories like it are read at every interval\n");
}
