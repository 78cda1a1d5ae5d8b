// The smbstatus harness's entry: one input through the reader of the
// server's document and through the scan's use of its facts (the join to
// the lock directories, the text, the JSON, the exposition and the list of
// locks).  Shared by the libFuzzer target (korvane_smb_fuzz.cpp) and the
// replay of its corpus in the test suite (tests/e2e/smb_fuzz_replay_test.cpp).
// See README.md for the framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace smb_fuzz {

// Makes the tree the runs scan, once per process (in a directory of its
// own, removed at exit).  Each run has the drive map and the current
// directory of its own, and puts back those it found.
void init();

// Runs one input; "" when every check holds, else what did not.
std::string run_one(const std::uint8_t* data, std::size_t size);

}  // namespace smb_fuzz
