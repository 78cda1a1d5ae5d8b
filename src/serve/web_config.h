// The server's web configuration (--web-config=FILE): TLS, client
// certificates and basic authentication, in the YAML format that the
// Prometheus exporters' --web.config.file reads:
//
//   tls_server_config:   cert_file, key_file, client_auth_type,
//                        client_ca_file, min_version, max_version,
//                        cipher_suites, curve_preferences,
//                        prefer_server_cipher_suites
//   http_server_config:  http2, headers
//   basic_auth_users:    NAME: BCRYPT_HASH
//
// Every key is honoured or refused by name.  The YAML parser (libyaml),
// GnuTLS's certificate functions and libcrypt's bcrypt are opened at run
// time, by --web-config alone, as the HTTP library is by --serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace web {

// The file, and each file it names, is read up to this many bytes.
constexpr std::size_t max_config_bytes = 64 * 1024;
constexpr std::size_t max_pem_bytes = 1024 * 1024;
// The verified passwords remembered, as the exporters' toolkit does.
constexpr std::size_t auth_cache_entries = 100;

enum class ClientAuth { none, request, require_any, verify_if_given, require_and_verify };

struct Config {
    std::string path;  // the file, as given
    bool tls = false;
    std::string cert_pem, key_pem, ca_pem;  // the key is secret: never said
    ClientAuth client_auth = ClientAuth::none;
    std::string priorities;  // GnuTLS's, from the versions and curves
    std::vector<std::pair<std::string, std::string>> headers;  // added to every answer
    std::map<std::string, std::string> users;                  // name: bcrypt hash (secret)
    std::string decoy;  // what a user not in the file is checked against
    // What the TLS side of the server is made of: a reload that changes it
    // needs a new daemon.
    std::string tls_identity() const;
};

// Reads and checks the file; false with the reason (which names keys and
// files, never a hash or a key's bytes).
bool read_config(const std::string& path, Config& config, std::string& reason);

// The client's certificate of a TLS session (GnuTLS's gnutls_session_t) as
// client_auth_type wants it: empty when it may go on, else why not.
std::string check_client(void* session, ClientAuth auth);

// Basic authentication against the configuration's users: the cache of
// outcomes (user, stored hash and given password, by their digest), one
// bcrypt at a time, a fixed decoy hash for a user not in the file.
class Authenticator {
public:
    // True when the Authorization header's value (null: none) names a user
    // of config with its password; always true when config has no users.
    bool allowed(const Config& config, const char* authorization);

private:
    bool verify(const std::string& hash, const std::string& password);
    std::mutex cache_mutex_;
    std::map<std::string, bool> cache_;
    std::mutex bcrypt_mutex_;
};

// Base64 (RFC 4648, section 4) decoded; ok false when text is not it.
std::string base64_decode(const std::string& text, bool& ok);

}  // namespace web
}  // namespace korvane
