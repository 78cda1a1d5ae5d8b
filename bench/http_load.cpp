// A small HTTP/1.1 load client for the page's server's benchmark
// (bench/serve.sh): CLIENTS threads, each with one keep-alive connection
// to 127.0.0.1:PORT, send GET PATH until REQUESTS requests have been sent
// in all, and time each from its first byte sent to its last byte read.
//
//   korvane_http_load PORT PATH CLIENTS REQUESTS
//
// Prints one line: requests, seconds, requests per second, p50 and p99
// latency in milliseconds, the answers that were not 200, and the
// connections made again because the server had closed one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
}

// One answer read whole: its status, or -1 when the connection failed.
int read_answer(int s, std::string& buffer) {
    std::size_t header_end;
    char chunk[65536];
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const int status = std::atoi(buffer.c_str() + 9);
    std::size_t length = 0;
    const std::size_t at = buffer.find("Content-Length: ");
    if (at != std::string::npos && at < header_end) length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    const std::size_t total = header_end + 4 + length;
    while (buffer.size() < total) {
        const ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    buffer.erase(0, total);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: korvane_http_load PORT PATH CLIENTS REQUESTS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int clients = std::atoi(argv[3]);
    const long requests = std::atol(argv[4]);
    std::atomic<long> next{0}, failed{0}, reconnected{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    const Clock::time_point began = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            int s = connect_to(port);
            std::string buffer;
            std::vector<double>& mine = latencies[static_cast<std::size_t>(c)];
            while (next.fetch_add(1) < requests) {
                const Clock::time_point t = Clock::now();
                int status = -1;
                // A connection the server closed is made again once, and the request sent on it.
                for (int attempt = 0; attempt < 2 && status < 0; ++attempt) {
                    if (attempt > 0) {
                        close(s);
                        s = connect_to(port);
                        buffer.clear();
                        ++reconnected;
                    }
                    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
                        status = read_answer(s, buffer);
                }
                if (status != 200) ++failed;
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            }
            close(s);
        });
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
    std::printf("%zu requests in %.2f s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, %ld not 200, %ld reconnections\n",
                all.size(), seconds, static_cast<double>(all.size()) / seconds, at(0.50), at(0.99), failed.load(),
                reconnected.load());
    return failed.load() == 0 ? 0 : 1;
}
