// The user table end to end: where the network control file is looked for,
// how its version is chosen, which records fill which slots, and how a lock
// entry's slot and session find (or do not find) a user name.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/harness.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;

namespace {

const std::string opened = "\nOpened C:\\DATA\\PDOXUSRS.LCK\n";

std::string lock_line(int session, const std::string& user, int record) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "     Session =%4d User=%s Record Lock on record number %d\n", session,
                  user.c_str(), record);
    return buf;
}

const std::string orders = "  0 ORDERS                   \n";

// Runs korvane -q on a lock file naming net_dir and holding one table with
// the given entries; drive C is the temporary directory, drive N its net/
// subdirectory, and more drives may be added.
Result run_net(const TempDir& t, const std::string& net_dir, const std::vector<Entry>& entries,
               const std::string& more_drives = "", const std::vector<std::string>& args = {"-q", "data"}) {
    t.write("data/PDOXUSRS.LCK", BlockLockFile().net_dir(net_dir).table("ORDERS", block(entries)).build());
    t.mkdir("net");
    return harness::run(args, t.path(), "C=" + t.path() + ";N=" + (t / "net") + more_drives);
}

std::string head(const std::string& net_dir, const std::string& loader) {
    return opened + "Netfile directory is = " + net_dir + "\n" + loader;
}

// A network control file written byte by byte: a header of header_size
// bytes, then 34-byte records, cut or padded to length.
struct RawNet {
    Bytes bytes;
    std::size_t header_size;
    RawNet(std::size_t header, std::size_t length) : bytes(length, 0), header_size(header) {}
    RawNet& name_at(std::size_t record, const std::string& name) {
        put_text(bytes, header_size + 34 * record, name);
        return *this;
    }
    RawNet& session_at(std::size_t record, unsigned session) {
        put16(bytes, header_size + 34 * record + 16, session);
        return *this;
    }
    Bytes build(std::size_t length) const {
        Bytes b = bytes;
        b.resize(length, 0);
        return b;
    }
};

TEST(NetFile, VersionIsChosenByLengthOver8076) {
    // The same bytes read both ways: as version 3 record 3 begins at 112, as
    // version 4 at 116; each layout holds its own name for session 12.
    Bytes b(8077, 0);
    put_text(b, 10 + 34 * 3, "V3");
    put16(b, 10 + 34 * 3 + 16, 12);
    put_text(b, 14 + 34 * 3, "V4");
    put16(b, 14 + 34 * 3 + 16, 12);
    for (std::size_t length : {std::size_t{8076}, std::size_t{8077}}) {
        TempDir t;
        Bytes f = b;
        f.resize(length);
        t.write("net/PDOXUSRS.NET", f);
        Result r = run_net(t, "N:\\", {record_lock(12, 3, 1)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, head("N:\\", "Opened N:\\PDOXUSRS.NET\n") + orders +
                             lock_line(12, length == 8076 ? "V3" : "V4", 1))
            << length;
    }
}

TEST(NetFile, SlotsAndSessionsThatFindNobody) {
    TempDir t;
    Bytes f = NetFile(4)
                  .user(3, "ALICE", 12)
                  .user(4, "", 7)  // version 4 fills the slot, but with no name
                  .user(5, "SIXTEEN_LETTERSX", 9)
                  .user(6, "100%s%d", 1)
                  .user(7, "NEG", 0x8000)
                  .user(299, "LAST", 2)
                  .build();
    t.write("net/PDOXUSRS.NET", f);
    Result r = run_net(t, "N:\\",
                       {record_lock(12, 3, 1), record_lock(13, 3, 2), record_lock(12, 300, 3), record_lock(12, -1, 4),
                        record_lock(12, 8, 5), record_lock(7, 4, 6), record_lock(9, 5, 7), record_lock(1, 6, 8),
                        record_lock(-32768, 7, 9), record_lock(2, 299, 10), record_lock(2, 0x7FFF, 11)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head("N:\\", "Opened N:\\PDOXUSRS.NET\n") + orders + lock_line(12, "ALICE", 1) +
                         lock_line(13, "Unknown", 2) + lock_line(12, "Unknown", 3) + lock_line(12, "Unknown", 4) +
                         lock_line(12, "Unknown", 5) + lock_line(7, "Unknown", 6) +
                         lock_line(9, "SIXTEEN_LETTERS", 7) + lock_line(1, "100%s%d", 8) +
                         lock_line(-32768, "NEG", 9) + lock_line(2, "LAST", 10) + lock_line(2, "Unknown", 11));
}

TEST(NetFile, Version3HasOnly150Records) {
    // Right behind the 150 records of a version-3 file a record 150 would
    // begin; it is never read.
    TempDir t;
    Bytes f = NetFile(3).user(149, "EDGE", 4).user(0, "", 7).build();
    put_text(f, 10 + 34 * 150, "GHOST");
    put16(f, 10 + 34 * 150 + 16, 4);
    t.write("net/PDOXUSRS.NET", f);
    Result r = run_net(t, "N:\\", {record_lock(4, 149, 1), record_lock(4, 150, 2), record_lock(7, 0, 3)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head("N:\\", "Opened N:\\PDOXUSRS.NET\n") + orders + lock_line(4, "EDGE", 1) +
                         lock_line(4, "Unknown", 2) + lock_line(7, "Unknown", 3));
}

TEST(NetFile, WhichFileIsOpened) {
    struct Case {
        const char* what;
        std::string net_dir;
        std::vector<std::string> files;  // below net/
        std::string loader;
        std::vector<std::string> dirs = {};  // directories below net/, in a file's place
        std::string err = "";                // standard error, {T} for the temporary directory
    };
    const std::vector<Case> cases = {
        // The file name follows the directory text directly.
        {"no separator", "N:\\PDOX", {"PDOXPDOXUSRS.NET", "PDOX/PDOXUSRS.NET"}, "Opened N:\\PDOXPDOXUSRS.NET\n"},
        {"no separator, PARADOX.NET", "N:\\PDOX", {"PDOXPARADOX.NET"}, "Opened N:\\PDOXPARADOX.NET\n"},
        {"no separator, nothing", "N:\\PDOX", {"PDOX/PDOXUSRS.NET"}, "", {},
         "korvane: N:\\PDOXPDOXUSRS.NET ({T}/net/PDOXPDOXUSRS.NET): No such file or directory\n"},
        {"PARADOX.NET only", "N:\\PDOX\\", {"PDOX/PARADOX.NET"}, "Opened N:\\PDOX\\PARADOX.NET\n"},
        {"both", "N:\\PDOX\\", {"PDOX/PARADOX.NET", "PDOX/PDOXUSRS.NET"}, "Opened N:\\PDOX\\PDOXUSRS.NET\n"},
        {"names in any case", "n:\\pdox\\", {"Pdox/pdoxusrs.net"}, "Opened n:\\pdox\\PDOXUSRS.NET\n"},
        {"a share", "\\\\SERVER\\DATA\\", {"PDOXUSRS.NET"}, "Opened \\\\SERVER\\DATA\\PDOXUSRS.NET\n"},
        {"an unmapped drive", "Q:\\", {"PDOXUSRS.NET"}, "", {},
         "korvane: Q:\\PDOXUSRS.NET: drive Q: is not in KORVANE_DRIVES\n"},
        // A directory after the drive without its leading backslash is
        // taken from the drive's root.
        {"no leading separator", "N:PDOX\\", {"PDOX/PDOXUSRS.NET"}, "Opened N:PDOX\\PDOXUSRS.NET\n"},
        {"no separator at all", "N:PDOX", {"PDOXPDOXUSRS.NET"}, "Opened N:PDOXPDOXUSRS.NET\n"},
        {"a share without its closing separator", "\\\\SERVER\\DATA", {"PDOXUSRS.NET"}, "", {},
         "korvane: \\\\SERVER\\DATAPDOXUSRS.NET: \\\\SERVER\\DATAPDOXUSRS.NET is not in KORVANE_DRIVES\n"},
        // Where a name is there but does not open, the report says why of
        // the first name that is there.
        {"both there, neither opens", "N:\\PDOX\\", {}, "", {"PDOX/PDOXUSRS.NET", "PDOX/PARADOX.NET"},
         "korvane: N:\\PDOX\\PDOXUSRS.NET ({T}/net/PDOX/PDOXUSRS.NET): it is a directory\n"},
        {"PDOXUSRS.NET there, not opening", "N:\\PDOX\\", {}, "", {"PDOX/PDOXUSRS.NET"},
         "korvane: N:\\PDOX\\PDOXUSRS.NET ({T}/net/PDOX/PDOXUSRS.NET): it is a directory\n"},
        {"PARADOX.NET there, not opening", "N:\\PDOX\\", {}, "", {"PDOX/PARADOX.NET"},
         "korvane: N:\\PDOX\\PARADOX.NET ({T}/net/PDOX/PARADOX.NET): it is a directory\n"},
        {"PDOXUSRS.NET not opening, PARADOX.NET opens", "N:\\PDOX\\", {"PDOX/PARADOX.NET"},
         "Opened N:\\PDOX\\PARADOX.NET\n", {"PDOX/PDOXUSRS.NET"}},
    };
    for (const Case& c : cases) {
        TempDir t;
        for (const std::string& f : c.files) t.write("net/" + f, NetFile(4).user(3, "ALICE", 12).build());
        for (const std::string& d : c.dirs) t.mkdir("net/" + d);
        Result r = run_net(t, c.net_dir, {record_lock(12, 3, 1)}, ";\\\\SERVER\\DATA=" + (t / "net"));
        const bool found = !c.loader.empty();
        const std::string loader = found ? c.loader : "Unable to open netfile in directory " + c.net_dir + "\n";
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, head(c.net_dir, loader) + orders + lock_line(12, found ? "ALICE" : "Unknown", 1)) << c.what;
        EXPECT_EQ(harness::with_dir_as_t(r.err, t.path()), c.err) << c.what;
    }
}

TEST(NetFile, ShortFiles) {
    // Files of 8076 bytes or less are version 3: a 10-byte header, then as
    // many records as were read.  A record cut by the end counts its missing
    // bytes as zero, and a name cut by the end ends there.
    const std::size_t records = 10 + 34 * 2;
    RawNet net(10, 8076);
    net.name_at(1, "ANN").session_at(1, 9).name_at(2, "BOBBY_THE_SIXTH!").session_at(2, 0x1234);
    struct Case {
        std::size_t length;
        std::string loader_message;  // on standard output, after the Opened line
        std::string slot1, slot2_cut_name, slot2_low_session, slot2_whole;
    };
    const std::vector<Case> cases = {
        {0, "Error: File read error in netfile header.", "Unknown", "Unknown", "Unknown", "Unknown"},
        {9, "Error: File read error in netfile header.", "Unknown", "Unknown", "Unknown", "Unknown"},
        {10, "", "Unknown", "Unknown", "Unknown", "Unknown"},
        {records - 1, "", "ANN", "Unknown", "Unknown", "Unknown"},
        {records + 3, "", "ANN", "BOB", "Unknown", "Unknown"},
        {records + 17, "", "ANN", "Unknown", "BOBBY_THE_SIXTH", "Unknown"},
        {records + 18, "", "ANN", "Unknown", "Unknown", "BOBBY_THE_SIXTH"},
    };
    for (const Case& c : cases) {
        TempDir t;
        t.write("net/PDOXUSRS.NET", net.build(c.length));
        Result r = run_net(t, "N:\\",
                           {record_lock(9, 1, 1), record_lock(0, 2, 2), record_lock(0x34, 2, 3),
                            record_lock(0x1234, 2, 4)});
        EXPECT_EQ(r.status, 0) << c.length;
        EXPECT_EQ(r.out, head("N:\\", "Opened N:\\PDOXUSRS.NET\n" + c.loader_message) + orders +
                             lock_line(9, c.slot1, 1) + lock_line(0, c.slot2_cut_name, 2) +
                             lock_line(0x34, c.slot2_low_session, 3) + lock_line(0x1234, c.slot2_whole, 4))
            << c.length;
    }
}

TEST(NetFile, LoaderMessagesGoToStandardOutputAndTheOpenedLineToTheReport) {
    for (bool present : {false, true}) {
        TempDir t;
        if (present) t.write("net/PDOXUSRS.NET", Bytes(5, 0));
        Result r = run_net(t, "N:\\", {record_lock(12, 3, 1)}, "", {"data", "report.txt"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(harness::banner) + (present ? "Error: File read error in netfile header."
                                                                 : "Unable to open netfile in directory N:\\\n"));
        EXPECT_EQ(read_text(t / "report.txt"),
                  head("N:\\", present ? "Opened N:\\PDOXUSRS.NET\n" : "") + orders + lock_line(12, "Unknown", 1));
    }
}

}  // namespace
