#include "driver/entry.h"

#include <csignal>
#include <cstdio>

#include "driver/driver.h"

namespace korvane {

int program_main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed pipe is a write error that the run reports, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return run(argc, argv, stdout, stderr);
}

}  // namespace korvane
