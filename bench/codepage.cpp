// The code page tables against the host's converter, for the single-byte
// code pages Korvane has tables of: the same texts converted both ways in
// interleaved pairs of rounds, and the median of the rounds' ratios (host
// time / table time).  The double-byte code page 949 through the host, to
// the table's time of texts of the same length, for comparison.
//
//   korvane_codepage_bench [ROUNDS]     (default 41)
//
// Built on demand: cmake --build build --target korvane_codepage_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Alpha values as tables hold them: 40 bytes, a third of them above 0x7F.
std::vector<std::string> texts(unsigned seed, bool double_byte) {
    std::vector<std::string> v;
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        while (s.size() < 40) {
            seed = seed * 1103515245u + 12345u;
            const unsigned r = (seed >> 16) & 0x7FFF;
            if (r % 3 != 0) {
                s += static_cast<char>('A' + r % 26);
            } else if (double_byte) {
                s += static_cast<char>(0xB0 + r % 0x17);  // a Hangul syllable of 949
                s += static_cast<char>(0xA1 + (r >> 5) % 0x5E);
            } else {
                s += static_cast<char>(0xC0 + r % 0x40);
            }
        }
        v.push_back(s);
    }
    return v;
}

template <class F>
double seconds(const std::vector<std::string>& in, F convert) {
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (int rep = 0; rep < 20; ++rep)
        for (const std::string& s : in) sink += convert(s).size();
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (sink == 0) std::abort();
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    const std::unique_ptr<korvane::HostCodepages> host = korvane::platform::host_codepages();
    korvane::UsingHostCodepages lent(*host);
    if (!lent.converts(1252) || !lent.converts(949)) {
        std::fprintf(stderr, "codepage bench: the host converts neither 1252 nor 949\n");
        return 2;
    }
    const std::vector<std::string> single = texts(1, false), doubled = texts(2, true);
    std::vector<double> host_1252, host_949;
    for (int r = 0; r < rounds; ++r) {
        // Each pair in both orders, alternately.
        const auto table = [](const std::string& s) { return korvane::to_utf8(s, 1252); };
        const auto by_host = [&lent](const std::string& s) { return lent.to_utf8(s, 1252); };
        const auto dbcs = [&lent](const std::string& s) { return lent.to_utf8(s, 949); };
        double t_table, t_host;
        if (r % 2) {
            t_table = seconds(single, table);
            t_host = seconds(single, by_host);
        } else {
            t_host = seconds(single, by_host);
            t_table = seconds(single, table);
        }
        host_1252.push_back(t_host / t_table);
        host_949.push_back(seconds(doubled, dbcs) / t_table);
    }
    std::printf("codepage_1252_host_per_table=%.2f\n", median(host_1252));
    std::printf("codepage_949_host_per_1252_table=%.2f\n", median(host_949));
    return 0;
}
