// What Korvane reads it never writes to, on Windows: report file names that
// the system settles onto an input (trailing dots and spaces, a second
// name, another case) are refused and change nothing; inputs are opened for
// reading only, sharing deleting and renaming; and a run whose standard
// handles are closed never writes into the lock file.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "windows/win_support.h"

using namespace fixtures;
using harness::TempDir;
using harness::differences;

namespace {

namespace fs = std::filesystem;

struct FileState {
    Bytes bytes;
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    bool operator==(const FileState& o) const { return bytes == o.bytes && size == o.size && mtime == o.mtime; }
};

std::map<std::string, FileState> files_below(const std::string& root) {
    std::map<std::string, FileState> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        FileState s;
        s.bytes = read_file(e.path().string());
        s.size = e.file_size();
        s.mtime = e.last_write_time();
        all[fs::relative(e.path(), root).string()] = s;
    }
    return all;
}

// A lock file with a group lock on CUST, the table, its primary index, the
// network control file, and second names of two of them.
struct Site {
    TempDir t;
    Site() {
        t.write("PDOXUSRS.LCK", BlockLockFile().net_dir("").table("CUST", block({group_lock(3, 1, {0x80, 0x2A})})).build());
        t.write("PDOXUSRS.NET", NetFile(4).user(1, "ALICE", 3).build());
        t.write("CUST.DB", TableHeader(12).field("Id", 3, 2).build());
        t.write("CHECK.PX", Bytes(300, 0x5A));
        EXPECT_TRUE(::CreateHardLinkA((t / "net-link.txt").c_str(), (t / "PDOXUSRS.NET").c_str(), nullptr));
        EXPECT_TRUE(::CreateHardLinkA((t / "cust-link.txt").c_str(), (t / "CUST.DB").c_str(), nullptr));
    }
};

bool refuse_exact_net(const std::string& name) { return name == "PDOXUSRS.NET" || name == "NEW.NET"; }

}  // namespace

TEST(WindowsReportTarget, RefusedNamesCreateAndChangeNothing) {
    Site s;
    const std::vector<std::string> refused{"PDOXUSRS.NET.", "CUST.DB ",      "Cust.db. .",   "pdoxusrs.lck",
                                           "check.px",      "new.px",        "new.Y0A",      "new.xg3",
                                           "net-link.txt",  "CUST-LINK.TXT", "PDOXUSRS.LCK", s.t.path() + "\\cust.db"};
    const auto before = files_below(s.t.path());
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        const harness::Result r = harness::run({"-q", "PDOXUSRS.LCK", name}, s.t.path());
        EXPECT_EQ(r.out, "Error: unable to open output file " + name + "\n" + harness::help);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(differences(before, files_below(s.t.path())), "");
    }
}

// The file is judged by the name the system gives the opened file, not by
// the name typed: a rule that knows nothing of trailing dots still refuses
// the file they reach, and nothing is created for such a name.
TEST(WindowsReportTarget, JudgedByTheFinalNameOfTheOpenedFile) {
    Site s;
    const auto before = files_below(s.t.path());
    korvane::platform::Host host;
    korvane::platform::host_init(host, stderr);
    for (const std::string& name : {std::string("PDOXUSRS.NET."), std::string("PDOXUSRS.NET  "),
                                    std::string("NEW.NET."), std::string("NEW.NET ")}) {
        SCOPED_TRACE(name);
        std::string reason;
        korvane::platform::HeldOutput held;
        std::FILE* f = korvane::platform::open_report(host, s.t / name, refuse_exact_net, held, reason);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(differences(before, files_below(s.t.path())), "");
    }
    // The control: a name the rule allows is written as text, and created
    // only when what is held is put there.
    std::string reason;
    korvane::platform::HeldOutput held;
    std::FILE* f = korvane::platform::open_report(host, s.t / "other.txt", refuse_exact_net, held, reason);
    ASSERT_NE(f, nullptr);
    std::fputs("a\n", f);
    // (Beside it meanwhile only the hidden temporary file that holds it,
    // which the system removes when it is closed.)
    EXPECT_FALSE(std::filesystem::exists(s.t / "other.txt"));
    EXPECT_TRUE(korvane::platform::commit_held(host, held, reason)) << reason;
    EXPECT_EQ(read_text(s.t / "other.txt"), "a\r\n");
    EXPECT_EQ(differences(before, files_below(s.t.path())), "other.txt is new\n");
}

// A table and a lock file that may only be read, and a lock file another
// program holds denying writers, are read whole.
TEST(WindowsInputs, ReadOnlyAndDenyWriteFilesAreRead) {
    Site s;
    for (const char* f : {"PDOXUSRS.LCK", "CUST.DB", "PDOXUSRS.NET"})
        ASSERT_TRUE(::SetFileAttributesA((s.t / f).c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE holder = ::CreateFileA((s.t / "PDOXUSRS.LCK").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const harness::Result r = harness::run({"-q"}, s.t.path());
    ::CloseHandle(holder);
    for (const char* f : {"PDOXUSRS.LCK", "CUST.DB", "PDOXUSRS.NET"})
        ::SetFileAttributesA((s.t / f).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("              [Id] 42\n"), std::string::npos) << r.out;
}

// While Korvane holds the lock file, Paradox may still rename and delete it.
TEST(WindowsInputs, HeldLockFileCanBeRenamedAndDeleted) {
    Site s;
    korvane::platform::Host host;
    korvane::platform::host_init(host, stderr);
    const korvane::platform::FileHandle f = korvane::platform::open_dos(host, wintest::dos(s.t / "PDOXUSRS.LCK"), nullptr);
    ASSERT_NE(f, korvane::platform::no_file);
    EXPECT_TRUE(::MoveFileA((s.t / "PDOXUSRS.LCK").c_str(), (s.t / "OLD.LCK").c_str()));
    EXPECT_TRUE(::DeleteFileA((s.t / "OLD.LCK").c_str()));
    korvane::platform::close_file(f);
    EXPECT_FALSE(fs::exists(s.t / "OLD.LCK"));
}

namespace {

// korvane.exe started with the standard handles in closed given as none.
int run_without_handles(const std::vector<std::string>& args, const std::string& cwd, const std::vector<int>& closed) {
    std::string line = "korvane.exe";
    for (const std::string& a : args) line += " " + a;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* slots[3] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) *slots[i] = ::GetStdHandle(ids[i]);
    for (int c : closed) *slots[c] = nullptr;
    PROCESS_INFORMATION pi{};
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    const std::string exe = wintest::dos(KORVANE_BINARY);
    if (!::CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi))
        return -1;
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

}  // namespace

TEST(WindowsInputs, ClosedStandardHandles) {
    const std::vector<std::vector<int>> cases{{1}, {0}, {2}, {0, 1, 2}};
    for (const auto& closed : cases) {
        for (bool to_file : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(closed) + (to_file ? ", report file" : ""));
            Site s;
            const auto before = files_below(s.t.path());
            std::vector<std::string> args{"-q", "PDOXUSRS.LCK"};
            if (to_file) args.push_back("report.txt");
            const int status = run_without_handles(args, s.t.path(), closed);
            // Where the C runtime cannot give a closed standard output a
            // stream on the null device, writing to it fails and says so
            // (status 1); the lock file is never written either way.
            const bool stdout_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
            if (stdout_closed)
                EXPECT_TRUE(status == 0 || status == 1) << status;
            else
                EXPECT_EQ(status, 0);
            auto after = files_below(s.t.path());
            if (to_file) {
                EXPECT_NE(read_text(s.t / "report.txt").find("[Id] 42\r\n"), std::string::npos);
                after.erase("report.txt");
            }
            EXPECT_EQ(differences(before, after), "");
        }
    }
}

// Standard output on a second name of an input (">> lock-link.txt"): its
// identity (the volume's serial number and the file index) meets the
// input's as the input opens, and nothing is written to it.
TEST(WindowsOutputGuard, StandardOutputThatIsAnInput) {
    for (const std::string& name : {std::string("lock-link.txt"), std::string("cust-link.txt")}) {
        SCOPED_TRACE(name);
        Site s;
        ASSERT_TRUE(::CreateHardLinkA((s.t / "lock-link.txt").c_str(), (s.t / "PDOXUSRS.LCK").c_str(), nullptr));
        const auto before = files_below(s.t.path());
        const fs::path old = fs::current_path();
        fs::current_path(s.t.path());
        std::FILE* out = std::fopen((s.t / name).c_str(), "ab");
        ASSERT_NE(out, nullptr);
        std::FILE* err = harness::scratch_stream();
        const char* argv[] = {"korvane", nullptr};
        const int status = korvane::run(1, argv, out, err);
        std::fclose(out);
        fs::current_path(old);
        std::rewind(err);
        std::string said;
        char buf[1024];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) said.append(buf, n);
        std::fclose(err);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said.rfind("korvane: refusing to write standard output: it is ", 0), 0u) << said;
        // The input as the run found it (the lock file by its default name, in lower case).
        std::string upper = said;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        EXPECT_NE(upper.find(name == "lock-link.txt" ? "\\PDOXUSRS.LCK, WHICH THIS RUN READS" : "\\CUST.DB, WHICH THIS RUN READS"),
                  std::string::npos)
            << said;
        EXPECT_EQ(differences(before, files_below(s.t.path())), "");
    }
}
