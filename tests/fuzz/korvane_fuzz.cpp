// Fuzz target: the whole program, in-process, on one generated directory per
// input.  The input is split into a lock file, a network control file and a
// table header by the framing described in README.md; the first byte picks
// the switches, the lock file's names, the form of the command line and the
// report's form (text or JSON).  A JSON run's document is checked: one
// well-formed JSON value of valid UTF-8, nothing after it, and every
// group-lock field's value of the form its type gives it.
//
// The tree lives in a directory of its own, made once per process:
//   <root>/lock/PDOXUSRS.LCK (or PARADOX.LCK) and FUZZ.DB   drive L:
//   <root>/net/PDOXUSRS.NET (or PARADOX.NET)                drive N:, \\FUZZ\NET
//   <root>                                                  drive C:
// Drive C is mapped too, so that no path a lock file names can reach the
// rest of the machine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "fuzz/fuzz_input.h"

namespace {

std::unique_ptr<fuzzinput::Tree> tree;
std::FILE* sink = nullptr;

// Removes the tree at exit, so that runs leave nothing behind in /tmp.
void remove_tree() { tree->remove(); }

}  // namespace

namespace fuzzinput {

void fail(const std::string& what) {
    std::fprintf(stderr, "korvane_fuzz: %s\n", what.c_str());
    std::abort();
}

}  // namespace fuzzinput

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/korvane-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    tree = std::make_unique<fuzzinput::Tree>(tmpl);
    ::setenv("KORVANE_DRIVES", tree->drives().c_str(), 1);
    sink = std::fopen("/dev/null", "w");
    if (!sink) std::abort();
    std::atexit(remove_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tree->run(data, size, sink);
    return 0;
}
