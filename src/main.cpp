#include "driver/entry.h"

int main(int argc, char** argv) { return korvane::program_main(argc, argv); }
