// One input of the fuzz target as an installation, and the run made on it
// (the framing is in README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzzinput {

// A finding: the fuzz target aborts, the replay of the corpus fails the
// test.  Defined by each of them.
[[noreturn]] void fail(const std::string& what);

// The tree an input is written into:
//   <root>/lock/PDOXUSRS.LCK (or PARADOX.LCK) and FUZZ.DB   drive L:
//   <root>/net/PDOXUSRS.NET (or PARADOX.NET)                drive N:, \\FUZZ\NET
//   <root>                                                  drive C:
// Drive C is mapped too, so that no path a lock file names can reach the
// rest of the machine.
class Tree {
public:
    explicit Tree(const std::string& root);  // root exists; lock/ and net/ are made
    const std::string& root() const { return root_; }
    // The drive map for KORVANE_DRIVES.
    std::string drives() const;
    // Writes the files of an input, and gives back the command line its
    // first byte frames ("korvane" first).
    std::vector<std::string> install(const std::uint8_t* data, std::size_t size) const;
    // Runs the program in-process on an input as framed (standard output
    // and error to sink, a JSON run's document to a memory stream) with
    // KORVANE_DRIVES already set to drives(), and checks what it did: a
    // status of 0, 1 or 2, and a JSON run's one well-formed document whose
    // group-lock fields agree with their bytes.
    void run(const std::uint8_t* data, std::size_t size, std::FILE* sink) const;
    // Removes the files and directories of the tree, root included.
    void remove() const;

private:
    std::string root_, lock_dir_, net_dir_, report_json_;
};

// A JSON document as a run must write it: one value, an object, valid
// UTF-8, nothing after it but white space.
void check_document(const std::string& doc);
// Every group-lock field of a JSON report against its raw bytes.
void check_fields(const std::string& doc);

}  // namespace fuzzinput
