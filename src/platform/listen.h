// The host's network services of the page's server (--serve): a listening
// TCP socket on a numeric address, and the limit on open descriptors that
// its connections count against.  Only hosts that build the server have an
// implementation (listen_posix.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace korvane {
namespace platform {

// ADDRESS:PORT, ADDRESS an IPv4 address in dotted decimal or an IPv6
// address in brackets ("[::1]:7495"); no name is looked up.
struct ListenAddress {
    std::string address;  // without the brackets
    std::uint16_t port = 0;  // 0: one the system chooses
    bool ipv6 = false;
};

// False, with the reason, for a text that is not ADDRESS:PORT as above.
bool parse_listen_address(const std::string& text, ListenAddress& where, std::string& reason);

// A socket bound to where and listening, with backlog pending connections,
// close-on-exec and non-blocking; -1 with the reason when the system
// refuses.  port: the port it is bound to (the one chosen, for port 0).
int listen_tcp(const ListenAddress& where, int backlog, std::uint16_t& port, std::string& reason);

void close_socket(int socket);

// Ends both directions of a connected socket (its owner still closes it).
void shut_down_socket(int socket);

// Raises the soft limit on open descriptors to the hard limit; returns the
// soft limit then in force.
std::uint64_t raise_descriptor_limit();

}  // namespace platform
}  // namespace korvane
