// Writes the example network below a directory (by default the current one):
//   korvane_example [DIR]
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "network.h"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: korvane_example [DIR]\n");
        return 2;
    }
    const std::filesystem::path root = argc == 2 ? argv[1] : ".";
    try {
        for (const example::File& f : example::network()) {
            // With DIR given as out, net/PDOXUSRS.NET becomes out/net/PDOXUSRS.NET.
            const std::filesystem::path p = root / f.path;
            // Several files share pdox/; a directory that already exists is no error here.
            std::filesystem::create_directories(p.parent_path());
            fixtures::write_file(p.string(), f.bytes);
            std::printf("wrote %s (%zu bytes)\n", p.string().c_str(), f.bytes.size());
        }
    } catch (const std::exception& e) {
        // Files written before the failure stay on disk, so status 1 can leave a partial network;
        // status 2 means wrong usage.
        std::fprintf(stderr, "korvane_example: %s\n", e.what());
        return 1;
    }
    return 0;
}
