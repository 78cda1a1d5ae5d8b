// A small HTTP/1.1 load client for the page's server's benchmark
// (bench/serve.sh): CLIENTS threads, each with one keep-alive connection
// to 127.0.0.1:PORT, send GET PATH until REQUESTS requests have been sent
// in all, and time each from its first byte sent to its last byte read.
//
//   korvane_http_load PORT PATH CLIENTS REQUESTS [--tls=CAFILE] [--auth=USER:PASSWORD]
//                     [--expect=STATUS]
//
// --tls: over TLS (GnuTLS), the server's certificate verified against
// CAFILE for 127.0.0.1; --auth: basic authentication, each "%n" in the
// password replaced by a number of its own for each request (so that no
// two requests send the same one: none is answered from the server's cache);
// --expect: the status that counts as answered (default 200).
//
// Prints one line: requests, seconds, requests per second, p50 and p99
// latency in milliseconds, the answers that were not the status expected,
// and the connections made again because the server had closed one.
#ifdef KORVANE_LOAD_TLS
#include <gnutls/gnutls.h>
#endif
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

// One connection: its socket, and its TLS session when over TLS.
struct Connection {
    int socket = -1;
#ifdef KORVANE_LOAD_TLS
    gnutls_session_t tls = nullptr;
#endif
};

#ifdef KORVANE_LOAD_TLS
gnutls_certificate_credentials_t trust = nullptr;
#endif

ssize_t send_all(Connection& c, const std::string& bytes) {
#ifdef KORVANE_LOAD_TLS
    if (c.tls) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = gnutls_record_send(c.tls, bytes.data() + sent, bytes.size() - sent);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            if (n < 0) return -1;
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(sent);
    }
#endif
    return send(c.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

ssize_t receive(Connection& c, char* into, std::size_t size) {
#ifdef KORVANE_LOAD_TLS
    if (c.tls) {
        for (;;) {
            const ssize_t n = gnutls_record_recv(c.tls, into, size);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            return n < 0 ? -1 : n;
        }
    }
#endif
    return recv(c.socket, into, size, 0);
}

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
int read_answer(Connection& s, std::string& buffer) {
    std::size_t header_end;
    char chunk[65536];
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = receive(s, chunk, sizeof chunk);
        if (n <= 0) return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const int status = std::atoi(buffer.c_str() + 9);
    std::size_t length = 0;
    const std::size_t at = buffer.find("Content-Length: ");
    if (at != std::string::npos && at < header_end) length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    const std::size_t total = header_end + 4 + length;
    while (buffer.size() < total) {
        const ssize_t n = receive(s, chunk, sizeof chunk);
        if (n <= 0) return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    buffer.erase(0, total);
    return status;
}

Connection open_connection(int port) {
    Connection c;
    c.socket = connect_to(port);
#ifdef KORVANE_LOAD_TLS
    if (trust) {
        int r = gnutls_init(&c.tls, GNUTLS_CLIENT);
        if (r >= 0) r = gnutls_set_default_priority(c.tls);
        if (r >= 0) r = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, trust);
        if (r >= 0) {
            gnutls_session_set_verify_cert(c.tls, "127.0.0.1", 0);
            gnutls_transport_set_int(c.tls, c.socket);
            do
                r = gnutls_handshake(c.tls);
            while (r < 0 && gnutls_error_is_fatal(r) == 0);
        }
        if (r < 0) {
            std::fprintf(stderr, "TLS: %s\n", gnutls_strerror(r));
            std::exit(1);
        }
    }
#endif
    return c;
}

void close_connection(Connection& c) {
#ifdef KORVANE_LOAD_TLS
    if (c.tls) gnutls_deinit(c.tls);
    c.tls = nullptr;
#endif
    close(c.socket);
}

std::string base64(const std::string& in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
        unsigned v = byte(i) << 16;
        if (i + 1 < in.size()) v |= byte(i + 1) << 8;
        if (i + 2 < in.size()) v |= byte(i + 2);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: korvane_http_load PORT PATH CLIENTS REQUESTS [--tls=CAFILE] [--auth=USER:PASSWORD] "
                             "[--expect=STATUS]\n");
        return 2;
    }
    std::string auth;
    int expect = 200;
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.compare(0, 6, "--tls=") == 0) {
#ifdef KORVANE_LOAD_TLS
            if (gnutls_certificate_allocate_credentials(&trust) < 0 ||
                gnutls_certificate_set_x509_trust_file(trust, a.c_str() + 6, GNUTLS_X509_FMT_PEM) <= 0) {
                std::fprintf(stderr, "korvane_http_load: no CA certificate in %s\n", a.c_str() + 6);
                return 2;
            }
#else
            std::fprintf(stderr, "korvane_http_load: built without GnuTLS (libgnutls28-dev)\n");
            return 2;
#endif
        } else if (a.compare(0, 7, "--auth=") == 0) {
            auth = a.substr(7);
        } else if (a.compare(0, 9, "--expect=") == 0) {
            expect = std::atoi(a.c_str() + 9);
        } else {
            std::fprintf(stderr, "korvane_http_load: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    // A request of its own for each number when the password names %n.
    const std::string unique = std::to_string(getpid()) + "-" +
                               std::to_string(Clock::now().time_since_epoch().count()) + "-";
    const auto request_for = [&](long number) {
        std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!auth.empty()) {
            std::string credentials = auth;
            for (std::size_t at; (at = credentials.find("%n")) != std::string::npos;)
                credentials.replace(at, 2, unique + std::to_string(number));
            head += "Authorization: Basic " + base64(credentials) + "\r\n";
        }
        return head + "\r\n";
    };
    const int clients = std::atoi(argv[3]);
    const long requests = std::atol(argv[4]);
    std::atomic<long> next{0}, failed{0}, reconnected{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    const Clock::time_point began = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            Connection s = open_connection(port);
            std::string buffer;
            std::vector<double>& mine = latencies[static_cast<std::size_t>(c)];
            for (long number; (number = next.fetch_add(1)) < requests;) {
                const std::string request = request_for(number);
                const Clock::time_point t = Clock::now();
                int status = -1;
                // A connection the server closed is made again once, and the request sent on it.
                for (int attempt = 0; attempt < 2 && status < 0; ++attempt) {
                    if (attempt > 0) {
                        close_connection(s);
                        s = open_connection(port);
                        buffer.clear();
                        ++reconnected;
                    }
                    if (send_all(s, request) == static_cast<ssize_t>(request.size())) status = read_answer(s, buffer);
                }
                if (status != expect) ++failed;
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            }
            close_connection(s);
        });
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
    std::printf("%zu requests in %.2f s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, %ld not %d, %ld reconnections\n",
                all.size(), seconds, static_cast<double>(all.size()) / seconds, at(0.50), at(0.99), failed.load(),
                expect, reconnected.load());
    return failed.load() == 0 ? 0 : 1;
}
