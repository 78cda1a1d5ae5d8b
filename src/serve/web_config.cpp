// The web configuration: the file read with libyaml's document API, its
// certificate and key checked with GnuTLS, the passwords with libcrypt's
// bcrypt; all three opened at run time (the headers only at build time).
#include "serve/web_config.h"

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <strings.h>

#include "common/sha256.h"
#include "platform/library.h"
#include "platform/platform.h"

namespace korvane {
namespace web {

namespace {

// Starts a message about the configuration's contents, as "web.yml: "; Reader puts the same prefix
// together from its own file_.
std::string file_of(const std::string& file) { return file + ": "; }

// These names carry the ABI number and must agree with the headers built against: yaml_parser_t,
// yaml_document_t and crypt_data are allocated here at the headers' sizes and filled in by the
// library.
constexpr const char* yaml_library = "libyaml-0.so.2";
constexpr const char* tls_library = "libgnutls.so.30";
constexpr const char* crypt_library = "libcrypt.so.1";

// Each list is expanded twice, once into the members of a table and once into the lookups that
// fill it. A function added here gets both; one called through a table but not listed does not
// compile.
#define KORVANE_YAML_FUNCTIONS(F)                                                                     \
    F(yaml_parser_initialize) F(yaml_parser_set_input_string) F(yaml_parser_load) F(yaml_parser_delete) \
    F(yaml_document_get_root_node) F(yaml_document_get_node) F(yaml_document_delete)

#define KORVANE_TLS_FUNCTIONS(F)                                                                            \
    F(gnutls_certificate_allocate_credentials) F(gnutls_certificate_free_credentials)                       \
    F(gnutls_certificate_set_x509_key_mem) F(gnutls_certificate_set_x509_trust_mem) F(gnutls_x509_crt_init) \
    F(gnutls_x509_crt_import) F(gnutls_x509_crt_get_expiration_time) F(gnutls_x509_crt_deinit)             \
    F(gnutls_priority_init) F(gnutls_priority_deinit) F(gnutls_strerror) F(gnutls_certificate_get_peers)   \
    F(gnutls_certificate_verify_peers2)

#define KORVANE_CRYPT_FUNCTIONS(F) F(crypt_r) F(crypt_gensalt_rn)

// The pointer's type is taken from the header's declaration, so a call through the table is
// checked by the compiler just as a direct call would be.
#define KORVANE_MEMBER(name) decltype(&::name) name = nullptr;
struct YamlFunctions {
    KORVANE_YAML_FUNCTIONS(KORVANE_MEMBER)
};
struct TlsFunctions {
    KORVANE_TLS_FUNCTIONS(KORVANE_MEMBER)
};
struct CryptFunctions {
    KORVANE_CRYPT_FUNCTIONS(KORVANE_MEMBER)
};
#undef KORVANE_MEMBER

// Null until the matching need_ function has succeeded. They are filled once, under the mutex of
// their Opened, and read without a lock afterwards, so code that calls through one must come after
// that need_ call.
YamlFunctions yaml;
TlsFunctions tls;
CryptFunctions bcrypt;

// Works only inside a function that has `library` and `reason` in scope and returns bool: a symbol
// that is not found leaves that function at once. The table is then half filled, and open_once's
// false is what keeps callers away from it.
#define KORVANE_RESOLVE(table, name)                                                         \
    table.name = reinterpret_cast<decltype(&::name)>(library.symbol(#name, reason));          \
    if (!table.name) return false;
#define KORVANE_RESOLVE_YAML(name) KORVANE_RESOLVE(yaml, name)
#define KORVANE_RESOLVE_TLS(name) KORVANE_RESOLVE(tls, name)
#define KORVANE_RESOLVE_CRYPT(name) KORVANE_RESOLVE(bcrypt, name)

bool resolve_yaml(platform::Library& library, std::string& reason) {
    if (!library.open(yaml_library, reason)) return false;
    KORVANE_YAML_FUNCTIONS(KORVANE_RESOLVE_YAML)
    return true;
}
bool resolve_tls(platform::Library& library, std::string& reason) {
    if (!library.open(tls_library, reason)) return false;
    KORVANE_TLS_FUNCTIONS(KORVANE_RESOLVE_TLS)
    return true;
}
bool resolve_crypt(platform::Library& library, std::string& reason) {
    if (!library.open(crypt_library, reason)) return false;
    KORVANE_CRYPT_FUNCTIONS(KORVANE_RESOLVE_CRYPT)
    return true;
}

// Each library is opened once, by the first configuration that needs it;
// what the loader said then is said again to a later one.
struct Opened {
    // Guards the other members, and is held during the load itself, so a second thread that comes
    // meanwhile waits and then sees the finished result.
    std::mutex mutex;
    // Set before the attempt and not reset, so a failed load is not tried again while the process
    // runs; installing the library later takes a restart.
    bool tried = false;
    bool ok = false;
    std::string reason;
    // The pointers in the function tables lead into this library, so it has to stay open as long
    // as they may be called; a static Opened gives it the life of the process.
    platform::Library library;
};

// Runs resolve on the first call only and answers later calls from what was kept. The reason is
// written only on failure, so the caller's string is untouched when the library is there.
bool open_once(Opened& o, bool (*resolve)(platform::Library&, std::string&), const char* soname,
               std::string& reason) {
    std::lock_guard<std::mutex> hold(o.mutex);
    if (!o.tried) {
        o.tried = true;
        o.ok = resolve(o.library, o.reason);
    }
    if (!o.ok) reason = std::string("--web-config needs ") + soname + ": " + o.reason;
    return o.ok;
}

Opened yaml_opened, tls_opened, crypt_opened;

bool need_yaml(std::string& reason) { return open_once(yaml_opened, resolve_yaml, yaml_library, reason); }
bool need_tls(std::string& reason) { return open_once(tls_opened, resolve_tls, tls_library, reason); }
bool need_crypt(std::string& reason) { return open_once(crypt_opened, resolve_crypt, crypt_library, reason); }

// A user not in the file is checked against a hash of the file's highest
// cost, of a random password no one is given, so that the answer takes as
// long as for a user who is (of that cost); this one when none can be made.
const char* const decoy_hash = "$2b$10$C.fchAlbPjms9d6NAnYDO.mRwDUV.PTf2P93WX.9shWlJr8Tbn.h2";

// Declared early because make_decoy, which stands before the definition, checks its own result
// with it.
bool is_bcrypt(const std::string& h);

// Each hash in users must already have passed is_bcrypt, since the two cost digits are read by
// position without a length check. The crypt table must be resolved too.
std::string make_decoy(const std::map<std::string, std::string>& users) {
    // 4 is the lowest cost bcrypt takes. With users at costs 10 and 12 the decoy gets 12: for
    // "$2b$12$..." characters 4 and 5 are '1' and '2', so 1 * 10 + 2.
    unsigned long cost = 4;
    for (const auto& u : users) {
        const unsigned long c = static_cast<unsigned long>((u.second[4] - '0') * 10 + (u.second[5] - '0'));
        if (c > cost) cost = c;
    }
    std::random_device random;
    // The first 16 bytes become the salt, which is the size bcrypt uses; the other 16 become the
    // password, so that the salt, readable in the hash, tells nothing of it.
    char bytes[32];
    for (char& b : bytes) b = static_cast<char>(random() & 0xff);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!bcrypt.crypt_gensalt_rn("$2b$", cost, bytes, 16, setting, sizeof setting)) return decoy_hash;
    std::string password;
    // Mapped to letters because crypt_r takes a C string: a raw zero byte would end the password
    // early.
    for (int i = 16; i < 32; ++i) password += static_cast<char>('a' + (static_cast<unsigned char>(bytes[i]) % 26));
    // On the heap because crypt_data is a large structure; make_unique also zeroes it, which
    // crypt_r needs before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* out = bcrypt.crypt_r(password.c_str(), setting, data.get());
    // libcrypt reports some failures as a string that starts with '*' instead of a null pointer,
    // so both are tested. The result is copied here because out points into data, which is wiped
    // next.
    const std::string hash = out && out[0] != '*' ? out : decoy_hash;
    std::memset(data.get(), 0, sizeof(crypt_data));
    return is_bcrypt(hash) ? hash : decoy_hash;
}

// $2a$, $2b$ or $2y$, a cost of 04 to 31, and 53 characters of bcrypt's
// alphabet: 60 in all.  libcrypt would take other schemes (DES among them).
bool is_bcrypt(const std::string& h) {
    // The layout is "$2b$12$" and then salt and digest: dollars at 0, 3 and 6, the variant letter
    // at 2, the cost at 4 and 5. The size is tested first, which makes the fixed indexes valid.
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
    if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
    const int cost = (h[4] - '0') * 10 + (h[5] - '0');
    if (cost < 4 || cost > 31) return false;
    // From 7 to 59, the 53 characters of salt and digest.
    for (std::size_t i = 7; i < h.size(); ++i) {
        const char ch = h[i];
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                        ch == '/';
        if (!ok) return false;
    }
    return true;
}

// The walk over the parsed document.
class Reader {
public:
    // Keeps references to both arguments, so the document and the file name must outlive the
    // Reader. read_config makes it in a block that ends before the document is deleted.
    Reader(yaml_document_t& doc, const std::string& file) : doc_(doc), file_(file) {}

    // libyaml refers to nodes by index and gives null for an index outside the document, hence the
    // null checks in pairs and strings. The node belongs to the document and dies with it.
    yaml_node_t* node(int index) { return yaml.yaml_document_get_node(&doc_, index); }

    std::string at(const yaml_node_t* n) const {
        return " (line " + std::to_string(n->start_mark.line + 1) + ")";
    }

    // Built with the length and not as a C string, because a quoted scalar can hold a zero byte
    // through an escape. The node must be a scalar: the union is read without a test.
    static std::string text(const yaml_node_t* n) {
        return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
    }

    // Only a plain scalar can be null: null written without quotes is, while "null" or "" in
    // quotes is a string. A key with nothing after its colon comes as an empty plain scalar and so
    // counts as null.
    static bool is_null(const yaml_node_t* n) {
        if (n->type != YAML_SCALAR_NODE || n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
        const std::string t = text(n);
        return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
    }

    // A mapping's pairs, by key, each key once; a null is an empty mapping.
    bool pairs(const yaml_node_t* n, const std::string& name,
               std::vector<std::pair<std::string, yaml_node_t*>>& out, std::string& reason) {
        // Cleared first, so a vector can be reused from one mapping to the next, as walk does with
        // inner.
        out.clear();
        if (is_null(n)) return true;
        if (n->type != YAML_MAPPING_NODE) {
            reason = file_ + ": " + name + " is not a mapping" + at(n);
            return false;
        }
        // The document API keeps repeated keys as separate pairs, so they have to be found here.
        // Otherwise the later of two cert_file lines would silently win.
        std::set<std::string> seen;
        for (yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
            yaml_node_t* key = node(p->key);
            yaml_node_t* value = node(p->value);
            if (!key || !value) {
                reason = file_ + ": " + name + " is not a mapping" + at(n);
                return false;
            }
            if (key->type != YAML_SCALAR_NODE) {
                reason = file_ + ": a key of " + name + " is not a name" + at(key);
                return false;
            }
            const std::string k = text(key);
            if (!seen.insert(k).second) {
                reason = file_ + ": " + qualified(name, k) + " is given twice" + at(key);
                return false;
            }
            // The file's order is kept, which the response headers then follow. The key is copied
            // but the value is a pointer into the document.
            out.emplace_back(k, value);
        }
        return true;
    }

    // Any scalar will do, quoted or not, so a bare 12 is read as "12". A null empties out even
    // where it held a default, such as min_version's.
    bool string(const yaml_node_t* n, const std::string& name, std::string& out, std::string& reason) {
        if (is_null(n)) {
            out.clear();
            return true;
        }
        if (n->type != YAML_SCALAR_NODE) {
            reason = file_ + ": " + name + " is not a string" + at(n);
            return false;
        }
        out = text(n);
        return true;
    }

    // Takes the spellings of YAML 1.1, and only without quotes: "true" in quotes is a string and
    // is refused. A null is refused as well, since nothing tells which of the two it would mean.
    bool boolean(const yaml_node_t* n, const std::string& name, bool& out, std::string& reason) {
        if (n->type == YAML_SCALAR_NODE && n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
            const std::string t = text(n);
            for (const char* yes : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})
                if (t == yes) return out = true, true;
            for (const char* no : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})
                if (t == no) return out = false, true;
        }
        reason = file_ + ": " + name + " is not true or false" + at(n);
        return false;
    }

    // A null is an empty list, which read_config treats like a key that was left out. On failure
    // out may hold the items before the bad one.
    bool strings(const yaml_node_t* n, const std::string& name, std::vector<std::string>& out, std::string& reason) {
        out.clear();
        if (is_null(n)) return true;
        if (n->type != YAML_SEQUENCE_NODE) {
            reason = file_ + ": " + name + " is not a list" + at(n);
            return false;
        }
        for (yaml_node_item_t* i = n->data.sequence.items.start; i < n->data.sequence.items.top; ++i) {
            yaml_node_t* item = node(*i);
            if (!item || item->type != YAML_SCALAR_NODE) {
                // The line given is that of the list, since the item itself may be null and have
                // no mark.
                reason = file_ + ": an item of " + name + " is not a string" + at(n);
                return false;
            }
            out.push_back(text(item));
        }
        return true;
    }

    std::string unknown(const std::string& name, const std::string& key, const yaml_node_t* n) const {
        return file_ + ": unknown key " + qualified(name, key) + at(n);
    }

    // With an empty name, which walk passes for the top level, the key stands alone; otherwise the
    // result is a path such as tls_server_config.cert_file.
    static std::string qualified(const std::string& name, const std::string& key) {
        return name.empty() ? key : name + "." + key;
    }

private:
    yaml_document_t& doc_;
    const std::string& file_;
};

// What the file's keys say, before the files they name are read.
struct Parsed {
    // The versions' defaults stand when their keys are absent. A key given with a null value
    // replaces its default with "", which tls_version does not know, so read_config refuses it.
    std::string cert_file, key_file, ca_file, client_auth, min_version = "TLS12", max_version = "TLS13";
    std::vector<std::string> cipher_suites, curves;
    bool prefer_server = false;
    bool http2 = true;
    bool tls_given = false;
    // Pairs and not a map, so the headers stay in the file's order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> users;
};

// Stops at the first problem with reason set, and p then holds what was read before it. Strings
// are copied into p, so it stays valid once the document is deleted. An unknown key is an error at
// both levels, so a misspelt setting is reported and not ignored.
bool walk(Reader& r, yaml_node_t* root, const std::string& file, Parsed& p, std::string& reason) {
    std::vector<std::pair<std::string, yaml_node_t*>> top, inner;
    if (!r.pairs(root, "the file", top, reason)) return false;
    for (const auto& t : top) {
        if (t.first == "tls_server_config") {
            const std::string name = t.first;
            if (!r.pairs(t.second, name, inner, reason)) return false;
            for (const auto& i : inner) {
                const std::string key = Reader::qualified(name, i.first);
                // Stays true only if the branch taken could read its value; one test after the
                // chain then covers them all.
                bool ok = true;
                if (i.first == "cert_file")
                    ok = r.string(i.second, key, p.cert_file, reason);
                else if (i.first == "key_file")
                    ok = r.string(i.second, key, p.key_file, reason);
                else if (i.first == "client_ca_file")
                    ok = r.string(i.second, key, p.ca_file, reason);
                else if (i.first == "client_auth_type")
                    ok = r.string(i.second, key, p.client_auth, reason);
                else if (i.first == "min_version")
                    ok = r.string(i.second, key, p.min_version, reason);
                else if (i.first == "max_version")
                    ok = r.string(i.second, key, p.max_version, reason);
                else if (i.first == "cipher_suites")
                    ok = r.strings(i.second, key, p.cipher_suites, reason);
                else if (i.first == "curve_preferences")
                    ok = r.strings(i.second, key, p.curves, reason);
                else if (i.first == "prefer_server_cipher_suites")
                    ok = r.boolean(i.second, key, p.prefer_server, reason);
                else {
                    reason = r.unknown(name, i.first, i.second);
                    return false;
                }
                if (!ok) return false;
            }
        } else if (t.first == "http_server_config") {
            const std::string name = t.first;
            if (!r.pairs(t.second, name, inner, reason)) return false;
            for (const auto& i : inner) {
                const std::string key = Reader::qualified(name, i.first);
                if (i.first == "http2") {
                    if (!r.boolean(i.second, key, p.http2, reason)) return false;
                } else if (i.first == "headers") {
                    std::vector<std::pair<std::string, yaml_node_t*>> headers;
                    // Only the shape is checked here, names to strings. Which headers and values
                    // are allowed is decided in read_config.
                    if (!r.pairs(i.second, key, headers, reason)) return false;
                    for (const auto& h : headers) {
                        std::string value;
                        if (!r.string(h.second, Reader::qualified(key, h.first), value, reason)) return false;
                        p.headers.emplace_back(h.first, value);
                    }
                } else {
                    reason = r.unknown(name, i.first, i.second);
                    return false;
                }
            }
        } else if (t.first == "basic_auth_users") {
            if (!r.pairs(t.second, t.first, inner, reason)) return false;
            for (const auto& i : inner) {
                // A user with nothing after the colon gets an empty hash, which is_bcrypt then
                // refuses, so no entry without a password gets through.
                std::string hash;
                // The value is not said: it is the hash.
                if (!r.string(i.second, "the hash of user " + i.first, hash, reason)) return false;
                if (!is_bcrypt(hash)) {
                    reason = file_of(file) + "the hash of user " + i.first +
                             " is not bcrypt ($2a$, $2b$ or $2y$, a cost of 04 to 31, 60 characters)" + r.at(i.second);
                    return false;
                }
                // Stored only after is_bcrypt has passed, which make_decoy relies on when it reads
                // the cost by position.
                p.users[i.first] = hash;
            }
        } else {
            reason = r.unknown("", t.first, t.second);
            return false;
        }
    }
    return true;
}

// TLS10 .. TLS13 as GnuTLS names them; empty when the name is not one.
std::string tls_version(const std::string& v) {
    if (v == "TLS10") return "VERS-TLS1.0";
    if (v == "TLS11") return "VERS-TLS1.1";
    if (v == "TLS12") return "VERS-TLS1.2";
    if (v == "TLS13") return "VERS-TLS1.3";
    return "";
}

// Like tls_version, empty for a name it does not know.
std::string curve_group(const std::string& c) {
    if (c == "CurveP256") return "GROUP-SECP256R1";
    if (c == "CurveP384") return "GROUP-SECP384R1";
    if (c == "CurveP521") return "GROUP-SECP521R1";
    if (c == "X25519") return "GROUP-X25519";
    return "";
}

// A path of the file as the toolkit resolves it: relative to the file's directory.
std::string beside(const std::string& file, const std::string& path) {
    // For the file /etc/korvane/web.yml, cert.pem becomes /etc/korvane/cert.pem and /srv/cert.pem
    // stays as it is. An empty path stays empty and does not turn into the directory.
    if (path.empty() || path[0] == '/') return path;
    const std::size_t slash = file.rfind('/');
    // A configuration named without a slash lies in the working directory, so the path needs
    // nothing in front. The + 1 keeps the slash itself.
    return slash == std::string::npos ? path : file.substr(0, slash + 1) + path;
}

// Reads a file the configuration names (or the configuration itself);
// private: refused when other users may read it.
bool read_named(const std::string& path, const std::string& what, bool secret, std::size_t limit, std::string& bytes,
                std::string& reason) {
    std::string why;
    if (!platform::read_small_file(path, limit, bytes, why)) {
        reason = "cannot read " + what + " " + path + ": " + why;
        return false;
    }
    struct stat st;
    // Only the permission for others is looked at; a file of mode 0640, readable by its group,
    // passes.
    if (secret && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
        bytes.clear();
        reason = what + " " + path + " may be read by other users (chmod o-r)";
        return false;
    }
    return true;
}

// The datum borrows the string's bytes, so the string must outlive it and stay unchanged. The
// const_cast is there because the field's type is not const; the same type serves for the
// library's inputs and outputs.
gnutls_datum_t datum(const std::string& s) {
    gnutls_datum_t d;
    d.data = reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()));
    d.size = static_cast<unsigned>(s.size());
    return d;
}

// The certificate's notAfter against now, the key against the
// certificate, the client CAs' file holding certificates.
bool check_tls(const Config& c, const Parsed& p, std::string& reason) {
    // Everything below calls through the tls table, so the library must be resolved first.
    if (!need_tls(reason)) return false;
    gnutls_x509_crt_t crt = nullptr;
    if (tls.gnutls_x509_crt_init(&crt) < 0) {
        reason = "out of memory";
        return false;
    }
    gnutls_datum_t cert = datum(c.cert_pem);
    int r = tls.gnutls_x509_crt_import(crt, &cert, GNUTLS_X509_FMT_PEM);
    if (r < 0) {
        tls.gnutls_x509_crt_deinit(crt);
        reason = "the certificate " + p.cert_file + " is not a PEM certificate: " + tls.gnutls_strerror(r);
        return false;
    }
    // The time is a plain value, so the certificate can be released before the comparison and the
    // return below has nothing to free. A result of -1 means the time could not be read, not a
    // date in 1969, and is left out of the expiry test.
    const std::time_t not_after = tls.gnutls_x509_crt_get_expiration_time(crt);
    tls.gnutls_x509_crt_deinit(crt);
    if (not_after != static_cast<std::time_t>(-1) && not_after < std::time(nullptr)) {
        std::tm tm{};
        gmtime_r(&not_after, &tm);
        char when[40];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
        reason = "the certificate " + p.cert_file + " expired on " + when;
        return false;
    }
    gnutls_certificate_credentials_t cred = nullptr;
    if (tls.gnutls_certificate_allocate_credentials(&cred) < 0) {
        reason = "out of memory";
        return false;
    }
    gnutls_datum_t key = datum(c.key_pem);
    // Loads certificate and key into throwaway credentials, as a trial that lets a bad pair be
    // reported with the configuration.
    r = tls.gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (r == GNUTLS_E_CERTIFICATE_KEY_MISMATCH)
        reason = "the key " + p.key_file + " does not match the certificate " + p.cert_file;
    else if (r < 0)
        reason = "the key " + p.key_file + " or the certificate " + p.cert_file + " cannot be used: " +
                 tls.gnutls_strerror(r);
    if (r >= 0 && !c.ca_pem.empty()) {
        gnutls_datum_t ca = datum(c.ca_pem);
        // Returns the number of CAs taken in, so 0 is no error to the library; here it is one,
        // because a CA file without a certificate could verify no client.
        const int n = tls.gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM);
        if (n <= 0) {
            reason = "the client CAs' file " + p.ca_file + " holds no PEM certificate";
            // Turned into a failure code and not returned from here, so that the credentials are
            // freed in one place for every outcome.
            r = -1;
        }
    }
    tls.gnutls_certificate_free_credentials(cred);
    if (r < 0) return false;
    gnutls_priority_t priority = nullptr;
    const char* error_at = nullptr;
    // Parsed only to see whether GnuTLS accepts the string, then released; the string itself stays
    // in config.
    r = tls.gnutls_priority_init(&priority, c.priorities.c_str(), &error_at);
    if (r < 0) {
        reason = "GnuTLS refuses the versions and curves (" + c.priorities + "): " + tls.gnutls_strerror(r);
        return false;
    }
    tls.gnutls_priority_deinit(priority);
    return true;
}

}  // namespace

// One string that changes when the TLS setup does, and is empty without TLS. It takes the PEM
// contents and not their paths, so a certificate renewed under the same name changes it, while new
// users or headers do not. It holds the private key in clear and does not belong in a log.
std::string Config::tls_identity() const {
    if (!tls) return "";
    return std::to_string(static_cast<int>(client_auth)) + "\n" + priorities + "\n" + cert_pem + key_pem + ca_pem;
}

bool read_config(const std::string& path, Config& config, std::string& reason) {
    // Whatever config held is gone even if the read then fails, and a failure can leave it partly
    // filled. A caller that wants to keep its old settings must read into another object.
    config = Config();
    config.path = path;
    std::string bytes;
    // The file holds password hashes, so it is held to the same rule as a private key.
    if (!read_named(path, "the file", true, max_config_bytes, bytes, reason)) return false;
    if (!need_yaml(reason)) return false;

    yaml_parser_t parser;
    if (!yaml.yaml_parser_initialize(&parser)) {
        reason = "out of memory";
        return false;
    }
    // libyaml keeps a pointer to the bytes and reads them during the load, so bytes must stay as
    // it is until yaml_parser_load returns.
    yaml.yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    yaml_document_t doc;
    if (!yaml.yaml_parser_load(&parser, &doc)) {
        // The message is put together before yaml_parser_delete, because the problem and its mark
        // live in the parser. The document is not deleted here: a failed load leaves none.
        reason = path + ": not YAML: line " + std::to_string(parser.problem_mark.line + 1) + " column " +
                 std::to_string(parser.problem_mark.column + 1) + ": " + (parser.problem ? parser.problem : "malformed");
        if (parser.context) reason += std::string(" ") + parser.context;
        yaml.yaml_parser_delete(&parser);
        return false;
    }
    Parsed p;
    bool ok = true;
    yaml_node_t* root = yaml.yaml_document_get_root_node(&doc);
    // A file that is empty or holds only comments has no root node. That is not an error: the
    // defaults of Parsed stand, which gives no TLS and no users.
    if (root) {
        Reader r(doc, path);
        ok = walk(r, root, path, p, reason);
    }
    // Released whether or not the walk succeeded, and only now, since the walk's vectors point
    // into the document. From here on only p is used.
    yaml.yaml_document_delete(&doc);
    yaml.yaml_parser_delete(&parser);
    if (!ok) return false;

    const std::string file = file_of(path);
    // Refused and not ignored, so that nobody believes a list of suites is in force when it is
    // not. An empty or null list passes.
    if (!p.cipher_suites.empty()) {
        reason = file + "tls_server_config.cipher_suites is not supported: GnuTLS's own choice of suites for the "
                        "versions given is used (leave it out)";
        return false;
    }
    std::string min = tls_version(p.min_version), max = tls_version(p.max_version);
    if (min.empty() || max.empty()) {
        reason = file + "tls_server_config." + (min.empty() ? "min_version" : "max_version") +
                 ": unknown TLS version " + (min.empty() ? p.min_version : p.max_version) + " (TLS10 to TLS13)";
        return false;
    }
    // Comparing the names as text is enough: both have passed tls_version, so they are of the same
    // length and differ only in the last digit, as in "TLS12" < "TLS13".
    if (p.min_version > p.max_version) {
        reason = file + "tls_server_config.min_version " + p.min_version + " is above max_version " + p.max_version;
        return false;
    }
    if (p.client_auth.empty() || p.client_auth == "NoClientCert")
        config.client_auth = ClientAuth::none;
    else if (p.client_auth == "RequestClientCert")
        config.client_auth = ClientAuth::request;
    else if (p.client_auth == "RequireAnyClientCert" || p.client_auth == "RequireClientCert")
        config.client_auth = ClientAuth::require_any;
    else if (p.client_auth == "VerifyClientCertIfGiven")
        config.client_auth = ClientAuth::verify_if_given;
    else if (p.client_auth == "RequireAndVerifyClientCert")
        config.client_auth = ClientAuth::require_and_verify;
    else {
        reason = file + "tls_server_config.client_auth_type: unknown " + p.client_auth +
                 " (NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
                 "RequireAndVerifyClientCert)";
        return false;
    }
    // CAs without a client_auth_type would never be used, so the file is refused before anyone
    // takes clients to be verified.
    if (!p.ca_file.empty() && config.client_auth == ClientAuth::none) {
        reason = file + "tls_server_config.client_ca_file is given without a client_auth_type that asks for a certificate";
        return false;
    }
    if (p.ca_file.empty() &&
        (config.client_auth == ClientAuth::verify_if_given || config.client_auth == ClientAuth::require_and_verify)) {
        reason = file + "tls_server_config.client_auth_type " + p.client_auth +
                 " needs client_ca_file, the CAs that the clients' certificates are verified against";
        return false;
    }
    for (const auto& h : p.headers) {
        // The headers the toolkit lets a file set; the page's own policy
        // (its inline style and script by their hashes) is Korvane's.
        const std::string& n = h.first;
        const std::string& v = h.second;
        bool ok_header = false;
        if (strcasecmp(n.c_str(), "Strict-Transport-Security") == 0 || strcasecmp(n.c_str(), "X-XSS-Protection") == 0)
            ok_header = true;
        else if (strcasecmp(n.c_str(), "X-Content-Type-Options") == 0)
            ok_header = v == "nosniff";
        else if (strcasecmp(n.c_str(), "X-Frame-Options") == 0)
            ok_header = strcasecmp(v.c_str(), "deny") == 0 || strcasecmp(v.c_str(), "sameorigin") == 0;
        else if (strcasecmp(n.c_str(), "Content-Security-Policy") == 0) {
            reason = file + "http_server_config.headers: Content-Security-Policy is Korvane's own (the page's "
                            "policy names its inline style and script)";
            return false;
        }
        // A line break in a value would end the header and let the rest pass as another one, so CR
        // and LF are refused in every header. An empty value is refused as well.
        if (!ok_header || v.find_first_of("\r\n") != std::string::npos || v.empty()) {
            reason = file + "http_server_config.headers: " + n +
                     " cannot be set so (Strict-Transport-Security, X-XSS-Protection, X-Content-Type-Options: nosniff, "
                     "X-Frame-Options: deny or sameorigin)";
            return false;
        }
        config.headers.push_back(h);
    }
    (void)p.http2;  // accepted either way: the server speaks HTTP/1.1
    // Must come before make_decoy here and before any later Authenticator::verify, as both call
    // through the bcrypt table without opening the library themselves. A file without users does
    // not need libcrypt at all.
    if (!p.users.empty() && !need_crypt(reason)) return false;
    config.users = p.users;
    if (!config.users.empty()) config.decoy = make_decoy(config.users);

    if (p.cert_file.empty() && p.key_file.empty()) {
        // Without certificate and key the server has no TLS, so settings that would have no effect
        // are an error. Even client_auth_type: NoClientCert counts, as the text is tested and not
        // its meaning.
        if (!p.ca_file.empty() || !p.client_auth.empty() || !p.curves.empty()) {
            reason = file + "tls_server_config has no cert_file and key_file";
            return false;
        }
        return true;
    }
    if (p.cert_file.empty() || p.key_file.empty()) {
        reason = file + "tls_server_config: missing " + (p.cert_file.empty() ? "cert_file" : "key_file");
        return false;
    }
    config.tls = true;
    if (!read_named(beside(path, p.cert_file), "the certificate", false, max_pem_bytes, config.cert_pem, reason) ||
        !read_named(beside(path, p.key_file), "the key", true, max_pem_bytes, config.key_pem, reason))
        return false;
    if (!p.ca_file.empty() &&
        !read_named(beside(path, p.ca_file), "the client CAs' file", false, max_pem_bytes, config.ca_pem, reason))
        return false;
    if (config.client_auth != ClientAuth::none && config.ca_pem.empty()) {
        // The library asks a client for its certificate only when it has
        // CAs to trust; one that is not verified is asked for with the
        // server's own.
        config.ca_pem = config.cert_pem;
    }
    // Starts from GnuTLS's normal set with all versions taken out, then adds the wanted ones back.
    // The defaults TLS12 and TLS13 give "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2".
    std::string pri = "NORMAL:-VERS-ALL";
    static const char* const order[] = {"TLS13", "TLS12", "TLS11", "TLS10"};
    for (const char* v : order)
        if (p.min_version <= v && std::string(v) <= p.max_version) pri += ":+" + tls_version(v);
    if (!p.curves.empty()) {
        // The groups are taken out before the listed ones are added; without this the list would
        // only add to the normal set. They go in by the file's order, which is their order of
        // preference.
        pri += ":-GROUP-ALL";
        for (const std::string& c : p.curves) {
            const std::string g = curve_group(c);
            if (g.empty()) {
                reason = file + "tls_server_config.curve_preferences: unknown curve " + c +
                         " (CurveP256, CurveP384, CurveP521, X25519)";
                return false;
            }
            pri += ":+" + g;
        }
    }
    if (p.prefer_server) pri += ":%SERVER_PRECEDENCE";
    config.priorities = pri;
    // Comes last because it needs the PEM texts and the finished priority string in config.
    return check_tls(config, p, reason);
}

// Returns an empty string when the client may go on, otherwise the reason it may not. The session
// is a gnutls_session_t passed as void*.
std::string check_client(void* session, ClientAuth auth) {
    // With request a certificate is asked for but not judged, so whatever the client sent, or
    // nothing, is accepted.
    if (auth == ClientAuth::none || auth == ClientAuth::request) return "";
    std::string reason;
    // If the library cannot be opened the loader's reason is returned, which refuses the client.
    if (!need_tls(reason)) return reason;
    gnutls_session_t s = static_cast<gnutls_session_t>(session);
    unsigned count = 0;
    const gnutls_datum_t* peers = s ? tls.gnutls_certificate_get_peers(s, &count) : nullptr;
    const bool given = peers && count > 0;
    if (!given) return auth == ClientAuth::verify_if_given ? "" : "a client certificate is required\n";
    if (auth == ClientAuth::require_any) return "";
    unsigned status = 0;
    // Two separate results: a negative return means the verification could not be carried out, a
    // status other than 0 that it was and the certificate failed. Either one refuses the client.
    if (tls.gnutls_certificate_verify_peers2(s, &status) < 0 || status != 0)
        return "the client certificate is not trusted\n";
    return "";
}

// Strict: no white space, no missing padding, no other alphabet. On refusal the result is empty
// and ok is false; ok is what tells this from an empty text, which decodes to nothing with ok
// true.
std::string base64_decode(const std::string& text, bool& ok) {
    auto value = [](char ch) -> int {
        if (ch >= 'A' && ch <= 'Z') return ch - 'A';
        if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
        if (ch >= '0' && ch <= '9') return ch - '0' + 52;
        if (ch == '+') return 62;
        if (ch == '/') return 63;
        return -1;
    };
    std::string out;
    ok = false;
    if (text.size() % 4 != 0) return out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        const bool last = i + 4 == text.size();
        for (std::size_t k = 0; k < 4; ++k) {
            const char ch = text[i + k];
            // -2 marks padding, accepted only in the last two places of the last group. An '='
            // anywhere else goes through value, gives -1 and is refused.
            v[k] = ch == '=' && last && k >= 2 ? -2 : value(ch);
            if (v[k] == -1) return std::string();
        }
        // Refuses padding followed by a character, as in "TQ=x".
        if (v[2] == -2 && v[3] != -2) return std::string();
        // Four values of 6 bits make three bytes. "TWFu" is 19, 22, 5, 46: 19 * 4 + 1 is 77, 6 *
        // 16 + 1 is 97 and 1 * 64 + 46 is 110, which is "Man". "TQ==" stops after the first byte
        // and gives "M".
        out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
        if (v[2] != -2) out.push_back(static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)));
        if (v[3] != -2) out.push_back(static_cast<char>(((v[2] & 3) << 6) | v[3]));
    }
    ok = true;
    return out;
}

bool Authenticator::verify(const std::string& hash, const std::string& password) {
    // Held for the whole computation, because data is one static buffer and out points into it
    // until the comparison is done.
    std::lock_guard<std::mutex> hold(bcrypt_mutex_);
    static std::unique_ptr<crypt_data> data;
    if (!data) data.reset(new crypt_data());
    // crypt_r needs the structure zeroed before its first use, and this also clears what an
    // earlier call left there.
    std::memset(data.get(), 0, sizeof(crypt_data));
    // The stored hash serves as the setting: crypt_r takes variant, cost and salt from its start
    // and ignores the digest, so the right password yields the same 60 characters.
    const char* out = bcrypt.crypt_r(password.c_str(), hash.c_str(), data.get());
    bool same = out && out[0] != '*' && std::strlen(out) == hash.size();
    unsigned char diff = 0;
    if (same)
        for (std::size_t i = 0; i < hash.size(); ++i)
            diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
    // Wipes what the computation left of the password; it has to follow the comparison, as out
    // lies in this buffer.
    std::memset(data.get(), 0, sizeof(crypt_data));
    return same && diff == 0;
}

bool Authenticator::allowed(const Config& config, const char* authorization) {
    // No users in the file means no authentication, so every request passes, with or without the
    // header.
    if (config.users.empty()) return true;
    if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0) return false;
    const char* b = authorization + 6;
    while (*b == ' ') ++b;
    bool ok = false;
    const std::string pair = base64_decode(b, ok);
    // Only the first colon separates, so "ann:a:b" is user ann with password a:b. A user name that
    // holds a colon can therefore never match.
    const std::size_t colon = pair.find(':');
    if (!ok || colon == std::string::npos) return false;
    const std::string user = pair.substr(0, colon), password = pair.substr(colon + 1);
    // crypt_r would read the password only up to the zero byte, so a longer one could pass for its
    // beginning.
    if (password.find('\0') != std::string::npos) return false;
    const auto known = config.users.find(user);
    const std::string& hash = known == config.users.end() ? config.decoy : known->second;
    // The cache's key: the digests of the three, so that it holds no password.
    std::string key;
    // Three digests of 32 bytes make a key of 96; their fixed length keeps the parts from running
    // into each other. As the hash is one of them, a changed password in a newly read file misses
    // the old entries.
    for (const std::string* part : {&user, &hash, &password}) {
        const Sha256Digest d = sha256(*part);
        key.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    {
        std::lock_guard<std::mutex> hold(cache_mutex_);
        auto at = cache_.find(key);
        // Refusals are cached as well as successes, so a client that repeats a wrong password does
        // not cost a bcrypt computation each time.
        if (at != cache_.end()) return at->second;
    }
    // verify stands first on purpose: with the order turned round, && would skip bcrypt for an
    // unknown user and the quick answer would show that the name does not exist. cache_mutex_ is
    // not held here, so cached answers need not wait; two threads may compute the same result,
    // which does no harm.
    const bool good = verify(hash, password) && known != config.users.end();
    std::lock_guard<std::mutex> hold(cache_mutex_);
    // Makes room by dropping an entry picked at random, so no order of use has to be kept. The
    // static generator is used with cache_mutex_ held.
    if (cache_.size() >= auth_cache_entries) {
        static std::minstd_rand pick(std::random_device{}());
        auto victim = cache_.begin();
        std::advance(victim, static_cast<long>(pick() % cache_.size()));
        cache_.erase(victim);
    }
    cache_[key] = good;
    return good;
}

}  // namespace web
}  // namespace korvane
