// The run state: everything one run of Korvane knows, in one object that the
// entry point creates and every stage works on.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace korvane {

// Fixed capacities.
constexpr std::size_t header_buffer_size = 1024;  // lock file header / first byte
constexpr std::size_t max_file_text = 199;        // net_dir, current_table
constexpr int user_slot_count = 300;
constexpr std::size_t user_name_capacity = 30;

// A fatal end: thrown after the message has been written, caught only at the
// entry point, which turns it into the exit status.
struct ProgramExit {
    int status;
};

struct UserSlot {
    char name[user_name_capacity] = {};  // empty: the slot holds nobody
    std::int16_t slot_number = 0;
    std::int16_t session_number = 0;
};

struct RunState {
    // Switches.
    int quiet = 0;
    int record_only = 0;
    int table_only = 0;

    // Streams: out is standard output (messages, banner, help), report is
    // the report stream; the same stream when no report file is named.
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    std::FILE* report = nullptr;
    std::string report_name;

    platform::Host host;
    platform::FileHandle lock_handle = platform::no_file;
    std::string lock_host_dir;  // host directory the lock file was found in

    std::string lock_path;
    std::string lock_drive;  // a letter, or a network share root
    std::string lock_dir;
    std::string lock_name;
    std::string lock_ext;

    std::uint8_t header_buffer[header_buffer_size] = {};
    std::string net_dir;
    std::string current_table;

    UserSlot user_table[user_slot_count];
};

// Lets the compiler check printf-style arguments.  With MinGW's g++ "printf"
// would mean the system's formatter, not the C99 one that
// __USE_MINGW_ANSI_STDIO selects; MSVC has no such attribute.
#if defined(_MSC_VER)
#define KORVANE_PRINTF_FORMAT(f, a)
#elif defined(__MINGW32__) && !defined(__clang__)
#define KORVANE_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define KORVANE_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

// Formatted text on the report stream and on standard output.
void report_printf(RunState& rs, const char* fmt, ...) KORVANE_PRINTF_FORMAT(2, 3);
void out_printf(RunState& rs, const char* fmt, ...) KORVANE_PRINTF_FORMAT(2, 3);
// Plain text, never taken as a format.
void report_text(RunState& rs, const std::string& text);

// Writes msg on standard output and ends the run with status.
[[noreturn]] void fail(RunState& rs, const char* msg, int status = 0);

// Writes "     Session =%4d User=%s ", the start of every printed lock, on
// the report stream; the user's name is written as plain text.
void write_entry_prefix(RunState& rs, int session, const char* user);

// Joins a drive, a directory, a name and an extension into a DOS path: the
// drive letter and ":" (a share root as it is), the directory with a closing
// backslash unless it has one, the name, the extension.
std::string join_path(const std::string& drive, const std::string& dir,
                      const std::string& name, const std::string& ext);

}  // namespace korvane
