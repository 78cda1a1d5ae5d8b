#include "driver/entry.h"

#ifdef _WIN32
// Linked with -municode: the C runtime splits the wide command line.
int wmain(int argc, wchar_t** argv) { return korvane::program_main(argc, argv); }
#else
int main(int argc, char** argv) { return korvane::program_main(argc, argv); }
#endif
