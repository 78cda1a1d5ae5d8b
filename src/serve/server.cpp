// The page's server: libmicrohttpd's daemon (its threads, epoll, a fixed
// pool of memory per connection) over the answers of the last scan.
//
// The scan thread writes every answer of a scan once, whole, into a
// response of the library's, and swaps the set of them in under a mutex; a
// request takes the set that is current, queues its response (the library
// counts its users, so a set swapped out lives until its last answer is
// sent) and never waits for a scan.  What a request may do is fixed: GET
// and HEAD of five paths.
#include "serve/serve.h"

#include <microhttpd.h>

#include <array>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <exception>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/control_bytes.h"
#include "common/program_exit.h"
#include "common/sha256.h"
#include "common/text_out.h"
#include "platform/library.h"
#include "platform/listen.h"
#include "report/locks.h"
#include "report/page.h"
#include "report/scan_output.h"
#include "scan/ages.h"
#include "scan/list_ages.h"
#include "scan/log.h"
#include "scan/trees.h"
#ifdef KORVANE_HAVE_WEB_CONFIG
#include "serve/web_config.h"
#endif
#include "watch/clock.h"
#include "watch/events.h"

namespace korvane {

namespace {

// The request line and headers of one request, with the library's own
// state of the connection, must fit in this; a longer one is answered 414
// or 431 and the connection closed.
constexpr std::size_t connection_memory = 16 * 1024;
// A connection that sends nothing for this long is closed, a request not
// yet complete among them; and one whose request line and headers are not
// all there this long after the connection was made (or after its last
// answer) is closed however it trickles them.
constexpr unsigned idle_seconds = 5;
constexpr std::int64_t request_deadline_ms = 5000;
constexpr std::int64_t sweep_ms = 200;  // how often that is looked at
constexpr int listen_backlog = 1024;
constexpr unsigned pool_threads = 2;
constexpr unsigned wanted_connections = 1024;
constexpr unsigned most_connections = 4000;
// One address holds at most this many of them at once: room for a reverse
// proxy on the same host, whose clients all come from its address, while
// one client alone cannot take every connection from the others.
constexpr unsigned per_address_connections = 256;
// A GET or HEAD may come with this many bytes of body, which are read and
// dropped; one with more is answered 413 and its connection closed.
constexpr std::uint64_t most_body_bytes = 1024;
constexpr unsigned http_content_too_large = 413;
// Descriptors kept back from the connections: the scan's, the threads'.
constexpr std::uint64_t reserved_descriptors = 64;
// /healthz is 503 when the last scan ended more than this many intervals ago.
constexpr std::int64_t healthy_intervals = 3;

enum Route : std::size_t { route_page, route_scan, route_locks, route_metrics, route_count };

struct RouteInfo {
    const char* path;
    const char* content_type;
};

const RouteInfo routes[route_count] = {
    {"/", "text/html; charset=utf-8"},
    {"/api/scan", "application/json"},
    {"/api/locks", "application/json"},
    {"/metrics", "text/plain; version=0.0.4"},
};

const char* const healthz_path = "/healthz";

// The HTTP library is opened by --serve alone (every other mode loads
// nothing of it, nor what it pulls in); this header gives its types and
// constants, and the functions come through this table.
constexpr const char* http_library = "libmicrohttpd.so.12";

#define KORVANE_HTTP_FUNCTIONS(F)                                                                    \
    F(add_response_header) F(create_response_from_buffer) F(create_response_from_buffer_with_free_callback) \
    F(destroy_response) F(get_connection_info) F(get_connection_values) F(lookup_connection_value)        \
    F(queue_response) F(quiesce_daemon) F(start_daemon) F(stop_daemon)

struct HttpFunctions {
#define KORVANE_HTTP_MEMBER(name) decltype(&MHD_##name) name = nullptr;
    KORVANE_HTTP_FUNCTIONS(KORVANE_HTTP_MEMBER)
#undef KORVANE_HTTP_MEMBER
};

HttpFunctions http;

// Opens the library and fills the table; false, with the loader's reason.
bool load_http(platform::Library& library, std::string& reason) {
    if (!library.open(http_library, reason)) return false;
#define KORVANE_HTTP_RESOLVE(name)                                                          \
    http.name = reinterpret_cast<decltype(&MHD_##name)>(library.symbol("MHD_" #name, reason)); \
    if (!http.name) return false;
    KORVANE_HTTP_FUNCTIONS(KORVANE_HTTP_RESOLVE)
#undef KORVANE_HTTP_RESOLVE
    return true;
}

// The answers of one scan.
struct Answers {
    std::array<MHD_Response*, route_count> responses{};
    std::int64_t finished_ms = 0;  // on the steady clock
    ~Answers() {
        for (MHD_Response* r : responses)
            if (r) http.destroy_response(r);
    }
};

// A printer's output, in memory the library frees when its response goes.
struct Rendered {
    char* data = nullptr;
    std::size_t size = 0;
};

template <typename Print>
Rendered render(Print print) {
    Rendered r;
    std::FILE* f = open_memstream(&r.data, &r.size);
    if (!f) throw std::bad_alloc();
    {
        TextOut out(f, false);
        print(out);
        out.flush();
    }
    std::fclose(f);
    return r;
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

struct Server {
    watch::Clock& clock;
    ServeSettings settings;
    std::string csp;  // the page's policy, its inline style and script by hash
    std::mutex mutex;
    std::shared_ptr<const Answers> last;  // null until a scan has ended
    std::string failure;                  // why the last scan did not end; empty when it did
    std::uint64_t generation = 0;
#ifdef KORVANE_HAVE_WEB_CONFIG
    // The web configuration in use (null without --web-config), swapped
    // whole when SIGHUP has it read again.
    std::mutex web_mutex;
    std::shared_ptr<const web::Config> web_config;
    web::Authenticator authenticator;

    std::shared_ptr<const web::Config> web_now() {
        std::lock_guard<std::mutex> hold(web_mutex);
        return web_config;
    }
#endif

    void common_headers(MHD_Response* r, const char* content_type, bool page) {
        // The file's headers, in place of the same of ours: the configuration
        // in force is held, not copied.
        static const std::vector<std::pair<std::string, std::string>> none;
#ifdef KORVANE_HAVE_WEB_CONFIG
        const auto config = web_now();
        const auto& extra = config ? config->headers : none;
#else
        const auto& extra = none;
#endif
        auto ours = [&](const char* name, const char* value) {
            for (const auto& h : extra)
                if (strcasecmp(h.first.c_str(), name) == 0) return;
            http.add_response_header(r, name, value);
        };
        http.add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
        ours("X-Content-Type-Options", "nosniff");
        http.add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        http.add_response_header(r, "Content-Security-Policy", page ? csp.c_str() : "default-src 'none'");
        http.add_response_header(r, "Referrer-Policy", "no-referrer");
        ours("X-Frame-Options", "DENY");
        for (const auto& h : extra) http.add_response_header(r, h.first.c_str(), h.second.c_str());
    }

    MHD_Response* text_response(const std::string& text) {
        MHD_Response* r = http.create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                                          MHD_RESPMEM_MUST_COPY);
        if (r) common_headers(r, "text/plain; charset=utf-8", false);
        return r;
    }

    // The answers of a finished scan, in place of the last ones.
    void publish(const scan::Scan& s) {
        auto answers = std::make_shared<Answers>();
        answers->finished_ms = clock.steady_ms();
        const std::string etag = "\"" + std::to_string(generation + 1) + "\"";
        const std::string modified = http_date(static_cast<std::time_t>(s.finished));
        scan::PageSettings page;
        page.refresh_ms = settings.interval_ms;
        for (std::size_t i = 0; i < route_count; ++i) {
            Rendered body = render([&](TextOut& out) {
                switch (static_cast<Route>(i)) {
                    case route_page: scan::print_page(s, page, out); break;
                    case route_scan: scan::print_json(s, out); break;
                    case route_locks: scan::print_locks_json(s, out); break;
                    case route_metrics: scan::exposition(s, out); break;
                    case route_count: break;
                }
            });
            MHD_Response* r = http.create_response_from_buffer_with_free_callback(body.size, body.data, &std::free);
            if (!r) {
                std::free(body.data);
                throw std::bad_alloc();
            }
            answers->responses[i] = r;
            common_headers(r, routes[i].content_type, i == route_page);
            http.add_response_header(r, MHD_HTTP_HEADER_ETAG, etag.c_str());
            http.add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED, modified.c_str());
        }
        std::lock_guard<std::mutex> hold(mutex);
        last = std::move(answers);
        failure.clear();
        ++generation;
    }

    // The connections waiting for a request, by the library's handle: the
    // main thread closes those past the deadline (the library then sees the
    // socket end, and tidies up as for any other).
    struct Waiting {
        int socket;
        std::int64_t since_ms;
        bool in_request;  // its answer queued: past the deadline's reach
    };
    std::mutex waiting_mutex;
    std::unordered_map<const MHD_Connection*, Waiting> waiting;

    void connection_started(MHD_Connection* c) {
        const MHD_ConnectionInfo* info = http.get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return;
        std::lock_guard<std::mutex> hold(waiting_mutex);
        waiting[c] = Waiting{info->connect_fd, clock.steady_ms(), false};
    }
    void connection_closed(MHD_Connection* c) {
        std::lock_guard<std::mutex> hold(waiting_mutex);
        waiting.erase(c);
    }
    void answering(MHD_Connection* c) {
        std::lock_guard<std::mutex> hold(waiting_mutex);
        auto at = waiting.find(c);
        if (at != waiting.end()) at->second.in_request = true;
    }
    void request_ended(MHD_Connection* c) {
        std::lock_guard<std::mutex> hold(waiting_mutex);
        auto at = waiting.find(c);
        if (at == waiting.end()) return;
        at->second.in_request = false;
        at->second.since_ms = clock.steady_ms();
    }
    // Ends the connections whose request has not come whole in time.  The
    // lock held meanwhile keeps the library from closing (and the system
    // from reusing) a descriptor being shut down.
    void close_late() {
        const std::int64_t now = clock.steady_ms();
        std::lock_guard<std::mutex> hold(waiting_mutex);
        for (auto& w : waiting) {
            if (w.second.in_request || now - w.second.since_ms <= request_deadline_ms) continue;
            platform::shut_down_socket(w.second.socket);
            w.second.in_request = true;  // said once
        }
    }

    void failed(const std::string& why) {
        std::lock_guard<std::mutex> hold(mutex);
        failure = why;
    }

    // /healthz: 200 while scans end, else 503 with the reason.
    MHD_Result health(MHD_Connection* c) {
        std::shared_ptr<const Answers> now;
        std::string why;
        {
            std::lock_guard<std::mutex> hold(mutex);
            now = last;
            why = failure;
        }
        const std::int64_t limit_ms = healthy_intervals * settings.interval_ms;
        char text[256];
        unsigned status = MHD_HTTP_OK;
        if (!now) {
            status = MHD_HTTP_SERVICE_UNAVAILABLE;
            std::snprintf(text, sizeof text, "no scan has ended yet\n");
        } else {
            const std::int64_t ago = clock.steady_ms() - now->finished_ms;
            if (ago > limit_ms) {
                status = MHD_HTTP_SERVICE_UNAVAILABLE;
                std::snprintf(text, sizeof text, "the last scan ended %.1f s ago, more than three intervals (%.1f s)\n",
                              static_cast<double>(ago) / 1000, static_cast<double>(limit_ms) / 1000);
            } else {
                std::snprintf(text, sizeof text, "ok: the last scan ended %.1f s ago\n", static_cast<double>(ago) / 1000);
            }
        }
        std::string body = text;
        if (!why.empty()) body += "the scan after it failed: " + why + "\n";
        MHD_Response* r = text_response(body);
        if (!r) return MHD_NO;
        const MHD_Result result = http.queue_response(c, status, r);
        http.destroy_response(r);
        return result;
    }

    // A text answer, with one more header when name is given.
    MHD_Result plain(MHD_Connection* c, unsigned status, const std::string& text, const char* name = nullptr,
                     const char* value = nullptr) {
        MHD_Response* r = text_response(text);
        if (!r) return MHD_NO;
        if (name) http.add_response_header(r, name, value);
        if (status == MHD_HTTP_SERVICE_UNAVAILABLE) http.add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "1");
        const MHD_Result result = http.queue_response(c, status, r);
        http.destroy_response(r);
        return result;
    }

    // A request refused for its framing: answered, and its connection closed.
    MHD_Result refuse(MHD_Connection* c, unsigned status, const std::string& text) {
        return plain(c, status, text, MHD_HTTP_HEADER_CONNECTION, "close");
    }

    MHD_Result answer(MHD_Connection* c, const char* url, const char* method) {
#ifdef KORVANE_HAVE_WEB_CONFIG
        // Every route is behind the client's certificate and the password.
        if (const auto config = web_now()) {
            if (config->tls) {
                const MHD_ConnectionInfo* info = http.get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
                const std::string refused = web::check_client(info ? info->tls_session : nullptr, config->client_auth);
                if (!refused.empty()) return refuse(c, MHD_HTTP_FORBIDDEN, refused);
            }
            const char* given = http.lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
            if (!authenticator.allowed(*config, given))
                return plain(c, MHD_HTTP_UNAUTHORIZED, "a user name and password are needed\n",
                             MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"korvane\"");
        }
#endif
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return plain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        if (std::strcmp(url, healthz_path) == 0) return health(c);
        std::size_t route = route_count;
        for (std::size_t i = 0; i < route_count; ++i)
            if (std::strcmp(url, routes[i].path) == 0) route = i;
        if (route == route_count) return plain(c, MHD_HTTP_NOT_FOUND, "not found\n");
        std::shared_ptr<const Answers> now;
        {
            std::lock_guard<std::mutex> hold(mutex);
            now = last;
        }
        if (!now) return plain(c, MHD_HTTP_SERVICE_UNAVAILABLE, "no scan has ended yet\n");
        return http.queue_response(c, MHD_HTTP_OK, now->responses[route]);
    }
};

// What the first call of a request finds wrong with its head, that the
// library (told to be lenient, so that it leaves these to us to answer
// with our headers) lets through: a header name with white space in it (as in
// "Content-Length : 5"), a Content-Length that is not one number or comes
// twice, a Transfer-Encoding that is not one "chunked", both of these, an
// HTTP/1.1 request without Host.  Empty when the head is sound.
struct HeadCheck {
    unsigned content_lengths = 0;
    unsigned transfer_encodings = 0;
    bool hosted = false;
    bool bad_name = false;
    bool bad_length = false;
    bool bad_encoding = false;
    std::uint64_t length = 0;
};

bool same_name(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

MHD_Result look_at_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    HeadCheck& h = *static_cast<HeadCheck*>(cls);
    if (!key || !*key || std::strpbrk(key, " \t")) h.bad_name = true;
    if (!key) return MHD_YES;
    if (same_name(key, MHD_HTTP_HEADER_HOST)) h.hosted = true;
    if (same_name(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        ++h.content_lengths;
        const char* v = value ? value : "";
        if (!*v || std::strspn(v, "0123456789") != std::strlen(v) || std::strlen(v) > 18)
            h.bad_length = true;
        else
            h.length = std::strtoull(v, nullptr, 10);
    }
    if (same_name(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        ++h.transfer_encodings;
        if (!value || strcasecmp(value, "chunked") != 0) h.bad_encoding = true;
    }
    return MHD_YES;
}

// The state of a request whose head has been checked (its body, if any,
// at most most_body_bytes by its Content-Length, which the library holds
// it to).
char head_checked;

// The request's state before its first call when its target, as it came,
// holds white space or a control byte (two spaces before the version
// leave one in it): refused at the first call.
char bad_target;

void* on_target(void*, const char* uri, MHD_Connection*) {
    for (const char* p = uri; p && *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) return &bad_target;
    return nullptr;
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                      const char*, std::size_t* upload_size, void** request) {
    // The first call comes with the request line and headers whole: a head
    // that is not sound is refused then, as is a method other than GET and
    // HEAD, and the connection closed (the library reads no body of a
    // request answered before it).  GET and HEAD are answered once the
    // request is whole, so that the connection is kept alive; a body they
    // come with is read and dropped when its Content-Length is at most
    // most_body_bytes, and refused at once when it is longer or chunked
    // (of a length not known before it is read).  Until an answer is queued the connection counts against the
    // deadline of its request.
    Server& server = *static_cast<Server*>(cls);
    try {
        const bool fetch =
            std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (*request == &bad_target) {
            *request = nullptr;
            server.answering(c);
            return server.refuse(c, MHD_HTTP_BAD_REQUEST, "a request line other than METHOD SP TARGET SP VERSION\n");
        }
        if (*request == nullptr) {
            HeadCheck head;
            http.get_connection_values(c, MHD_HEADER_KIND, &look_at_header, &head);
            const char* wrong = nullptr;
            unsigned status = MHD_HTTP_BAD_REQUEST;
            if (head.bad_name)
                wrong = "a header's name holds white space";
            else if (head.content_lengths > 1)
                wrong = "more than one Content-Length";
            else if (head.bad_length)
                wrong = "a Content-Length that is not a number";
            else if (head.transfer_encodings > 1 || head.bad_encoding)
                wrong = "a Transfer-Encoding other than one chunked";
            else if (head.transfer_encodings && head.content_lengths)
                wrong = "both Content-Length and Transfer-Encoding";
            else if (!head.hosted && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0)
                wrong = "an HTTP/1.1 request without Host";
            else if (fetch && (head.length > most_body_bytes || head.transfer_encodings)) {
                wrong = "a GET or HEAD with a body";
                status = http_content_too_large;
            }
            if (wrong) {
                server.answering(c);
                return server.refuse(c, status, std::string(wrong) + "\n");
            }
            if (!fetch) {
                server.answering(c);
                return server.answer(c, url, method);
            }
            *request = &head_checked;
            return MHD_YES;
        }
        if (*upload_size != 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        server.answering(c);
        return server.answer(c, url, method);
    } catch (const std::bad_alloc&) {
        return MHD_NO;
    }
}

// The path decoded as the library would, but a path whose decoding holds
// a NUL is left as it came ("/metrics%00.html"): a C string would end at
// the NUL, and the route compared be the part before it.
std::size_t on_unescape(void*, MHD_Connection*, char* s) {
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    const std::size_t n = std::strlen(s);
    auto escape_at = [&](std::size_t i) { return s[i] == '%' && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0; };
    for (std::size_t i = 0; i + 2 < n; ++i)
        if (escape_at(i) && hex(s[i + 1]) == 0 && hex(s[i + 2]) == 0) return n;
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 2 < n && escape_at(i)) {
            s[out++] = static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            s[out++] = s[i];
        }
    }
    s[out] = '\0';
    return out;
}

void on_connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode what) {
    Server& server = *static_cast<Server*>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED)
        server.connection_started(c);
    else
        server.connection_closed(c);
}

void on_completed(void* cls, MHD_Connection* c, void** request, MHD_RequestTerminationCode) {
    *request = nullptr;
    static_cast<Server*>(cls)->request_ended(c);
}

// The ages of the lock list's locks, from the scan that first saw each.
// A lock file not read to its end keeps the ages it had.
using LockAges = scan::ListAges;

// The clock of the scan thread: the process's clock for the time, and a
// stop that the main thread passes on from it.  The process's stop is a
// signal's flag, which only the thread that looks at it in a loop of its own
// (the main thread) may read; the scan thread sleeps and stops by this one.
class ScanClock : public watch::Clock {
public:
    explicit ScanClock(watch::Clock& process) : process_(process) {}
    std::int64_t steady_ms() override { return process_.steady_ms(); }
    std::time_t wall() override { return process_.wall(); }
    std::tm local(std::time_t t) override { return process_.local(t); }
    void sleep_ms(std::int64_t ms) override {
        std::unique_lock<std::mutex> hold(mutex_);
        woken_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stop_; });
    }
    bool stop_requested() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return stop_;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        woken_.notify_all();
    }

private:
    watch::Clock& process_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stop_ = false;
};

void scan_loop(Server& server, ScanClock& clock, platform::Host& host, const ScanOptions& options,
               const std::vector<std::string>& paths, std::FILE* err) {
    const ServeSettings& settings = server.settings;
    std::string lines;
    scan::AgeBook ages(clock, settings.alert_ms, settings.log ? &lines : nullptr);
    scan::FindingBook findings;
    LockAges lock_ages;
    bool first = true;
    std::string said;  // the failure last said
    while (!clock.stop_requested()) {
        try {
            scan::Scan result;
            result.ages = true;
            result.alert_ms = settings.alert_ms;
            result.collect_locks = true;
            ages.begin_scan();
            const std::int64_t began = clock.steady_ms();
            platform::forget_inputs(host);
            scan_trees(host, options, settings.codepage, paths, &ages, result);
            ages.end_scan();
            lock_ages.update(result, began);
            server.publish(result);
            if (settings.log) {
                lines += findings.changes(result, first);
                std::fwrite(lines.data(), 1, lines.size(), err);
                lines.clear();
            }
            if (!said.empty()) std::fprintf(err, "%skorvane: the scan ends again\n", settings.log ? watch::log_info : "");
            said.clear();
            first = false;
        } catch (const ProgramExit& e) {
            const std::string why = e.message.empty() ? "the scan ended early" : escape_controls(e.message);
            server.failed(why);
            if (said != why)
                std::fprintf(err, "%skorvane: the scan failed: %s\n", settings.log ? watch::log_error : "", why.c_str());
            said = why;
        } catch (const std::exception& e) {
            // Out of memory, or the host refusing a thread's resource: the next scan tries again.
            const std::string why = dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : escape_controls(e.what());
            server.failed(why);
            if (said != why)
                std::fprintf(err, "%skorvane: the scan failed: %s\n", settings.log ? watch::log_error : "", why.c_str());
            said = why;
        }
        // The round's inputs have been compared with standard error.
        platform::inputs_compared(host);
        std::fflush(err);
        if (clock.stop_requested()) break;
        clock.sleep_ms(settings.interval_ms);
    }
}


#ifdef KORVANE_HAVE_WEB_CONFIG
using web_config_type = web::Config;
bool served_over_tls(const web::Config& c) { return c.tls; }

volatile std::sig_atomic_t reload_asked = 0;
extern "C" void on_reload_signal(int) { reload_asked = 1; }
#else
struct web_config_type {};
#endif

// The library's daemon on the listening socket, over TLS when the web
// configuration says so.
MHD_Daemon* start_daemon(Server& server, bool ipv6, int socket, unsigned connections, const web_config_type* config) {
    std::vector<MHD_OptionItem> tls_options;
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | (ipv6 ? MHD_USE_IPv6 : 0);
#ifdef KORVANE_HAVE_WEB_CONFIG
    if (config && config->tls) {
        flags |= MHD_USE_TLS;
        tls_options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(config->key_pem.c_str())});
        tls_options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(config->cert_pem.c_str())});
        if (config->client_auth != web::ClientAuth::none)
            tls_options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(config->ca_pem.c_str())});
        tls_options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(config->priorities.c_str())});
    }
#else
    (void)config;
#endif
    tls_options.push_back({MHD_OPTION_END, 0, nullptr});
    return http.start_daemon(
        flags, 0, nullptr, nullptr, &on_request, &server,
        MHD_OPTION_LISTEN_SOCKET, socket, MHD_OPTION_THREAD_POOL_SIZE, pool_threads, MHD_OPTION_CONNECTION_LIMIT,
        connections, MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_address_connections,
        MHD_OPTION_STRICT_FOR_CLIENT, 0, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, &server,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &server, MHD_OPTION_UNESCAPE_CALLBACK, &on_unescape, nullptr,
        MHD_OPTION_URI_LOG_CALLBACK, &on_target, nullptr, MHD_OPTION_ARRAY, tls_options.data(),
        MHD_OPTION_END);
}

#ifdef KORVANE_HAVE_WEB_CONFIG
// SIGHUP: the file read again.  A file that is not good leaves the one in
// use, and says why; a new certificate, key, CAs or versions take a new
// daemon on the same socket (the old one stops taking connections first,
// and ends those it has); users and headers are swapped in place.
//
// config is the configuration in use; started, the one the daemon was
// started with (its key and certificate given to the library), kept while
// that daemon runs.
void reload(Server& server, MHD_Daemon*& daemon, std::shared_ptr<const web::Config>& config,
            std::shared_ptr<const web::Config>& started, bool ipv6, unsigned connections, std::FILE* err) {
    auto next = std::make_shared<web::Config>();
    std::string reason;
    const std::string& path = config->path;
    if (!web::read_config(path, *next, reason)) {
        std::fprintf(err, "korvane: --web-config=%s: kept the configuration in use: %s\n", path.c_str(),
                     escape_controls(reason).c_str());
        std::fflush(err);
        return;
    }
    // The new rules from now on, for the old daemon's last requests too:
    // never a request of the new daemon under the old rules.
    auto in_use = [&](const std::shared_ptr<const web::Config>& c) {
        std::lock_guard<std::mutex> hold(server.web_mutex);
        server.web_config = c;
    };
    in_use(next);
    if (next->tls_identity() != started->tls_identity()) {
        const int socket = static_cast<int>(http.quiesce_daemon(daemon));
        MHD_Daemon* fresh = socket >= 0 ? start_daemon(server, ipv6, socket, connections, next.get()) : nullptr;
        if (!fresh) {
            // Back to the configuration in use, on the same socket.
            in_use(config);
            fresh = socket >= 0 ? start_daemon(server, ipv6, socket, connections, started.get()) : nullptr;
            if (fresh) {
                http.stop_daemon(daemon);
                daemon = fresh;
            }
            std::fprintf(err, "korvane: --web-config=%s: kept the configuration in use: the HTTP server did not start "
                              "with the new one\n", path.c_str());
            std::fflush(err);
            return;
        }
        http.stop_daemon(daemon);
        daemon = fresh;
        started = next;
    }
    config = next;
    std::fprintf(err, "korvane: --web-config=%s: read again (%s, %zu user%s)\n", path.c_str(),
                 config->tls ? "TLS" : "no TLS", config->users.size(), config->users.size() == 1 ? "" : "s");
    std::fflush(err);
}
#endif
}  // namespace

int run_serve(platform::Host& host, const ScanOptions& options, const ServeSettings& settings,
              const std::vector<std::string>& paths, watch::Clock& clock, std::FILE* err) {
    platform::ListenAddress where;
    std::string reason;
    if (!platform::parse_listen_address(settings.listen, where, reason)) {
        std::fprintf(err, "korvane: --serve=%s: %s (try --help)\n", escape_controls(settings.listen).c_str(),
                     escape_controls(reason).c_str());
        return status_help;
    }
#ifndef KORVANE_HAVE_WEB_CONFIG
    if (!settings.web_config.empty()) {
        std::fprintf(err, "korvane: --web-config is not in this build: it needs libyaml, GnuTLS and libcrypt's headers\n");
        return status_help;
    }
#endif
    static platform::Library library;
    if (!load_http(library, reason)) {
        std::fprintf(err, "korvane: --serve needs %s: %s\n", http_library, reason.c_str());
        return status_help;
    }
    const std::uint64_t descriptors = platform::raise_descriptor_limit();
    std::uint64_t connections = descriptors > reserved_descriptors ? descriptors - reserved_descriptors : 1;
    if (connections > most_connections) connections = most_connections;
    if (connections < wanted_connections)
        std::fprintf(err, "korvane: at most %llu connections: the limit on open files is %llu (raise its hard limit)\n",
                     static_cast<unsigned long long>(connections), static_cast<unsigned long long>(descriptors));
    std::uint16_t port = 0;
    const int socket = platform::listen_tcp(where, listen_backlog, port, reason);
    if (socket < 0) {
        std::fprintf(err, "korvane: cannot listen on %s: %s\n", settings.listen.c_str(), reason.c_str());
        return status_help;
    }

    Server server{clock, settings, {}, {}, {}, {}, 0, {}, {}
#ifdef KORVANE_HAVE_WEB_CONFIG
                  , {}, {}, {}
#endif
    };
    server.csp = "default-src 'none'; style-src '" + csp_hash(scan::page_style()) + "'; script-src '" +
                 csp_hash(scan::page_script()) + "'; connect-src 'self'";
    std::shared_ptr<const web_config_type> config, started;
#ifdef KORVANE_HAVE_WEB_CONFIG
    if (!settings.web_config.empty()) {
        auto first = std::make_shared<web::Config>();
        if (!web::read_config(settings.web_config, *first, reason)) {
            platform::close_socket(socket);
            std::fprintf(err, "korvane: --web-config=%s: %s\n", settings.web_config.c_str(), escape_controls(reason).c_str());
            return status_help;
        }
        config = first;
        started = first;
        server.web_config = config;
    }
#endif
    MHD_Daemon* daemon = start_daemon(server, where.ipv6, socket, static_cast<unsigned>(connections), config.get());
    if (!daemon) {
        platform::close_socket(socket);
        std::fprintf(err, "korvane: the HTTP server did not start on %s\n", settings.listen.c_str());
        return status_help;
    }
#ifdef KORVANE_HAVE_WEB_CONFIG
    // With a web configuration, SIGHUP reads it again instead of ending the server.
    struct sigaction hup_was {};
    if (config) {
        struct sigaction on_hup {};
        on_hup.sa_handler = &on_reload_signal;
        sigemptyset(&on_hup.sa_mask);
        sigaction(SIGHUP, &on_hup, &hup_was);
    }
#endif
    const std::string shown = where.ipv6 ? "[" + where.address + "]" : where.address;
    const bool tls = config && served_over_tls(*config);
    std::fprintf(err, "%skorvane: serving %s://%s:%u/ (a scan every %.1f s)\n", settings.log ? watch::log_info : "",
                 tls ? "https" : "http", shown.c_str(), static_cast<unsigned>(port),
                 static_cast<double>(settings.interval_ms) / 1000);
    std::fflush(err);

    ScanClock scan_clock(clock);
    std::thread scanner([&] { scan_loop(server, scan_clock, host, options, paths, err); });
    while (!clock.stop_requested()) {
        clock.sleep_ms(sweep_ms);
#ifdef KORVANE_HAVE_WEB_CONFIG
        if (config && reload_asked) {
            reload_asked = 0;
            reload(server, daemon, config, started, where.ipv6, static_cast<unsigned>(connections), err);
        }
#endif
        server.close_late();
    }
    scan_clock.stop();
    scanner.join();
    http.stop_daemon(daemon);
#ifdef KORVANE_HAVE_WEB_CONFIG
    if (config) sigaction(SIGHUP, &hup_was, nullptr);
#endif
    return status_complete;
}

}  // namespace korvane
