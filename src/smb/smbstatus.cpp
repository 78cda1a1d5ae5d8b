#include "smb/smbstatus.h"

#include <cstdlib>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace korvane {
namespace smb {

namespace {

using Value = rapidjson::Value;

std::string text_of(const Value& object, const char* key) {
    if (!object.IsObject()) return {};
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return {};
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

const Value* member(const Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// A number that smbstatus writes as a JSON number or as a string of digits.
bool unsigned_of(const Value* v, std::uint64_t& n) {
    if (!v) return false;
    if (v->IsUint64()) {
        n = v->GetUint64();
        return true;
    }
    if (!v->IsString() || v->GetStringLength() == 0 || v->GetStringLength() > 20) return false;
    std::uint64_t x = 0;
    const char* c = v->GetString();
    for (std::size_t i = 0; i < v->GetStringLength(); ++i) {
        if (c[i] < '0' || c[i] > '9') return false;
        const std::uint64_t d = static_cast<std::uint64_t>(c[i] - '0');
        if (x > (UINT64_MAX - d) / 10) return false;
        x = x * 10 + d;
    }
    n = x;
    return true;
}

std::int64_t signed_of(const Value* v) {
    if (v && v->IsInt64()) return v->GetInt64();
    std::uint64_t n = 0;
    if (unsigned_of(v, n) && n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return model::smb_unknown;
}

std::uint64_t pid_of(const Value& entry) {
    std::uint64_t pid = 0;
    const Value* id = member(entry, "server_id");
    if (id && unsigned_of(member(*id, "pid"), pid)) return pid;
    return 0;
}

model::SmbFileId file_id_of(const Value& entry) {
    model::SmbFileId id;
    const Value* f = member(entry, "fileid");
    if (f && unsigned_of(member(*f, "devid"), id.devid) && unsigned_of(member(*f, "inode"), id.inode)) id.known = true;
    return id;
}

// Calls take(key, entry) for each entry of a section that is an object;
// the others, and those over the bound, are counted in skipped.
template <typename Take>
void each_entry(const Value& section, std::uint64_t& skipped, Take take) {
    std::size_t kept = 0;
    for (auto it = section.MemberBegin(); it != section.MemberEnd(); ++it) {
        if (!it->value.IsObject() || kept >= model::max_smb_entries) {
            ++skipped;
            continue;
        }
        ++kept;
        take(std::string(it->name.GetString(), it->name.GetStringLength()), it->value);
    }
}

int digits(const std::string& s, std::size_t at, std::size_t n, bool& ok) {
    int v = 0;
    if (at + n > s.size()) {
        ok = false;
        return 0;
    }
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') ok = false;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::int64_t parse_iso_time(const std::string& s) {
    bool ok = s.size() >= 19 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == ' ') && s[13] == ':' &&
              s[16] == ':';
    const int year = digits(s, 0, 4, ok), month = digits(s, 5, 2, ok), day = digits(s, 8, 2, ok);
    const int hour = digits(s, 11, 2, ok), minute = digits(s, 14, 2, ok), second = digits(s, 17, 2, ok);
    if (!ok || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return -1;
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    std::int64_t offset = 0;
    if (at < s.size() && s[at] == 'Z') {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const int sign = s[at] == '-' ? -1 : 1;
        ++at;
        const int oh = digits(s, at, 2, ok);
        at += 2;
        if (at < s.size() && s[at] == ':') ++at;
        const int om = digits(s, at, 2, ok);
        at += 2;
        if (!ok || oh > 23 || om > 59) return -1;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return -1;
    }
    if (at != s.size()) return -1;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

namespace {

// The document's facts, once it parsed.
ParseResult decode(const rapidjson::Document& doc, model::SmbStatus& status, std::string& reason) {
    if (!doc.IsObject() || !member(doc, "timestamp") || !member(doc, "timestamp")->IsString() ||
        !member(doc, "version") || !member(doc, "version")->IsString()) {
        reason = "not an smbstatus document (no \"timestamp\" and \"version\" at its top)";
        return ParseResult::not_smbstatus;
    }
    status.timestamp = text_of(doc, "timestamp");
    status.time = parse_iso_time(status.timestamp);
    status.version = text_of(doc, "version");
    status.smb_conf = text_of(doc, "smb_conf");

    auto section = [&](const char* name) -> const Value* {
        const Value* v = member(doc, name);
        if (v && v->IsObject()) return v;
        status.missing.emplace_back(name);
        return nullptr;
    };
    if (const Value* s = section("sessions"))
        each_entry(*s, status.skipped, [&](const std::string& key, const Value& e) {
            model::SmbSession x;
            x.id = text_of(e, "session_id");
            if (x.id.empty()) x.id = key;
            x.pid = pid_of(e);
            x.uid = signed_of(member(e, "uid"));
            x.username = text_of(e, "username");
            x.groupname = text_of(e, "groupname");
            x.remote_machine = text_of(e, "remote_machine");
            x.hostname = text_of(e, "hostname");
            x.dialect = text_of(e, "session_dialect");
            status.sessions.push_back(std::move(x));
        });
    if (const Value* s = section("tcons"))
        each_entry(*s, status.skipped, [&](const std::string& key, const Value& e) {
            model::SmbTcon x;
            x.id = text_of(e, "tcon_id");
            if (x.id.empty()) x.id = key;
            x.pid = pid_of(e);
            x.service = text_of(e, "service");
            x.session_id = text_of(e, "session_id");
            x.machine = text_of(e, "machine");
            x.connected_at = text_of(e, "connected_at");
            status.tcons.push_back(std::move(x));
        });
    if (const Value* s = section("open_files"))
        each_entry(*s, status.skipped, [&](const std::string& key, const Value& e) {
            model::SmbOpenFile f;
            f.path = key;
            f.id = file_id_of(e);
            const Value* opens = member(e, "opens");
            if (opens && opens->IsObject())
                each_entry(*opens, status.skipped, [&](const std::string&, const Value& o) {
                    model::SmbOpen x;
                    x.pid = pid_of(o);
                    x.uid = signed_of(member(o, "uid"));
                    if (const Value* a = member(o, "access_mask")) {
                        x.access = text_of(*a, "text");
                        const std::string hex = text_of(*a, "hex");
                        if (hex.size() > 2 && hex.size() <= 18 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
                            char* end = nullptr;
                            const unsigned long long v = std::strtoull(hex.c_str() + 2, &end, 16);
                            if (*end == '\0' && v <= static_cast<unsigned long long>(INT64_MAX))
                                x.access_mask = static_cast<std::int64_t>(v);
                        }
                    }
                    if (const Value* m = member(o, "sharemode")) x.sharemode = text_of(*m, "text");
                    x.opened_at = text_of(o, "opened_at");
                    f.opens.push_back(std::move(x));
                });
            else
                ++status.skipped;
            status.open_files.push_back(std::move(f));
        });
    if (const Value* s = section("byte_range_locks"))
        each_entry(*s, status.skipped, [&](const std::string& key, const Value& e) {
            model::SmbLockedFile f;
            f.path = key;
            f.id = file_id_of(e);
            const Value* locks = member(e, "locks");
            if (locks && locks->IsArray()) {
                for (const Value& l : locks->GetArray()) {
                    if (!l.IsObject() || f.locks.size() >= model::max_smb_entries) {
                        ++status.skipped;
                        continue;
                    }
                    model::SmbByteRangeLock x;
                    x.pid = pid_of(l);
                    const std::string type = text_of(l, "type");
                    x.type = type == "R" || type == "W" ? type[0] : '?';
                    unsigned_of(member(l, "start"), x.start);
                    unsigned_of(member(l, "size"), x.size);
                    f.locks.push_back(x);
                }
            } else {
                ++status.skipped;
            }
            status.byte_range_locks.push_back(std::move(f));
        });
    return ParseResult::ok;
}

// Iterative: no recursion however deep the input nests; UTF-8 checked, so
// that every text taken from it is valid.
constexpr unsigned parse_flags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

bool parse_failed(const rapidjson::Document& doc, std::string& reason) {
    if (!doc.HasParseError()) return false;
    reason = std::string("not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) + " at byte " +
             std::to_string(doc.GetErrorOffset());
    return true;
}

std::string too_large_reason() {
    return "over " + std::to_string(model::max_smbstatus_bytes / (1024 * 1024)) + " MiB";
}

}  // namespace

ParseResult parse_smbstatus(ByteView bytes, model::SmbStatus& status, std::string& reason) {
    status = model::SmbStatus();
    if (bytes.size > model::max_smbstatus_bytes) {
        reason = too_large_reason();
        return ParseResult::too_large;
    }
    rapidjson::Document doc;
    doc.Parse<parse_flags>(reinterpret_cast<const char*>(bytes.data), bytes.size);
    if (parse_failed(doc, reason)) return ParseResult::not_json;
    return decode(doc, status, reason);
}

ParseResult parse_smbstatus_in_place(std::string& bytes, model::SmbStatus& status, std::string& reason) {
    status = model::SmbStatus();
    if (bytes.size() > model::max_smbstatus_bytes) {
        reason = too_large_reason();
        return ParseResult::too_large;
    }
    // A NUL inside would end an in-place parse early: such bytes are no
    // JSON document, as the copying parse says.
    if (bytes.find('\0') != std::string::npos) return parse_smbstatus(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), status, reason);
    rapidjson::Document doc;
    doc.ParseInsitu<parse_flags>(&bytes[0]);
    if (parse_failed(doc, reason)) return ParseResult::not_json;
    return decode(doc, status, reason);
}

}  // namespace smb
}  // namespace korvane
