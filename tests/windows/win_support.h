// Helpers for the Windows end-to-end tests: the built korvane.exe run as a
// child process (its standard output a real text stream), DOS forms of
// paths, and the drives the system has.
#pragma once

#include <string>
#include <vector>

#include "support/harness.h"

namespace wintest {

// Runs korvane.exe with args from directory cwd, both in UTF-8 and passed
// to the child in UTF-16, as a command typed at a console is; out and err
// hold the exact bytes the child wrote, CR LF line ends included.
harness::Result run_exe(const std::vector<std::string>& args, const std::string& cwd);

// UTF-8 as UTF-16.
std::wstring wide(const std::string& utf8);
// Files and directories named in UTF-8, made through the wide-character
// API, so that a name outside the ANSI code page can be made.
void make_directory(const std::string& utf8_path);
void write_file(const std::string& utf8_path, const fixtures::Bytes& bytes);
fixtures::Bytes read_file(const std::string& utf8_path);
// A text in the ANSI code page, "" when a character of it has no byte there.
std::string ansi(const std::wstring& text);

// A path with "/" written as "\".
std::string dos(std::string path);
// The absolute form of a path, as the system makes it.
std::string full_path(const std::string& path);
// The absolute DOS path of rel below t (of t itself when rel is empty),
// with a "\" at its end: a directory as a lock file names it.
std::string dir_of(const harness::TempDir& t, const std::string& rel);
// The absolute DOS path of rel below t in upper case, as a report shows it.
std::string shown(const harness::TempDir& t, const std::string& rel);
// "\n" written as "\r\n".
std::string crlf(const std::string& text);

// The same place as an absolute DOS path, reached through drive Z: (the
// host's "/") when running under Wine; empty elsewhere.
std::string wine_z_path(const std::string& path);

// A drive letter that no drive uses, or 0.
char unused_drive();

}  // namespace wintest
