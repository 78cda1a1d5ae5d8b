// libFuzzer target over the reader of the server's document (smbstatus
// --json) and the scan's use of its facts; the checks are in
// smb_fuzz_entry.cpp, and a failed one is a finding.
#include <cstdio>
#include <cstdlib>

#include "smb_fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    smb_fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string failed = smb_fuzz::run_one(data, size);
    if (!failed.empty()) {
        std::fprintf(stderr, "korvane_smb_fuzz: %s\n", failed.c_str());
        std::abort();
    }
    return 0;
}
