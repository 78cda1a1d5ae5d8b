// The process entry: runs Korvane on the process's own streams.
#pragma once

namespace korvane {

int program_main(int argc, char** argv);

}  // namespace korvane
