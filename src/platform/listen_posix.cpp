/*
 * Turns the text of a listening address into a checked address, and that into a bound, listening
 * TCP socket, through plain POSIX calls. The parser comes first: listen_tcp() converts the address
 * again without looking at the result, so it relies on the parser's check. Failures come back as a
 * return value with a reason text, and the socket returned is the caller's to close.
 */
#include "platform/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane {
namespace platform {

bool parse_listen_address(const std::string& text, ListenAddress& where, std::string& reason) {
    std::string address, port;
    if (!text.empty() && text[0] == '[') {
        // In "[::1]:7495" the bracket closes at index 4, so the address is the 3 characters from
        // index 1 and the port starts at index 6.
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            reason = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
        where.ipv6 = true;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            reason = "no :PORT";
            return false;
        }
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        where.ipv6 = false;
    }
    // Sized for the larger IPv6 form, so either family fits; only the verdict is used, the bytes
    // are dropped.
    unsigned char bytes[sizeof(in6_addr)];
    if (inet_pton(where.ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) {
        reason = "not a numeric " + std::string(where.ipv6 ? "IPv6" : "IPv4") + " address: " + address;
        return false;
    }
    // The length and digit tests run before std::stoul, which would throw on empty or overlong
    // text; 99999 passes them and fails the range test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        reason = "not a port number from 0 to 65535: " + port;
        return false;
    }
    where.address = address;
    where.port = static_cast<std::uint16_t>(std::stoul(port));
    return true;
}

int listen_tcp(const ListenAddress& where, int backlog, std::uint16_t& port, std::string& reason) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (where.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(where.port);
        inet_pton(AF_INET6, where.address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(where.port);
        inet_pton(AF_INET, where.address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    const int s = socket(where.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    const int on = 1;
    // Both options must be set before bind() to affect it. With IPV6_V6ONLY, "[::]:7495" takes no
    // IPv4 connections.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (where.ipv6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(s, backlog) != 0) {
        // The reason is taken before close(), which may change errno.
        reason = std::strerror(errno);
        ::close(s);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    port = ntohs(where.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return s;
}

void close_socket(int socket) { ::close(socket); }

void shut_down_socket(int socket) { ::shutdown(socket, SHUT_RDWR); }

// Returns 0 when the limit cannot be read. With soft 1024 and hard 4096 it returns 4096, or 1024
// if the raise is refused; no limit becomes UINT64_MAX.
std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace platform
}  // namespace korvane
