/*
 * Turns smbstatus's JSON bytes into a model::SmbStatus in one pass. parse_smbstatus() lets
 * rapidjson's reader call a Decoder for each key, value and bracket. The Decoder finds its place
 * from the count of open containers and the last key at each level, and writes straight into the
 * caller's status. Containers go through start() and end(), which keep the flags that say what is
 * open; scalars go through value(), which relies on those flags before it touches the last element
 * of a list. The time and the missing sections are filled in once the whole document has been
 * read.
 */
#include "smb/smbstatus.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "common/civil_date.h"

namespace korvane {
namespace smb {

namespace {

// Reads n decimal digits of s from at. ok is cleared but not set, so a run of calls can share one
// flag and be checked once at the end; the number means nothing when ok is false.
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


}  // namespace

// Date and time sit at fixed places; the fraction and the zone vary in length, so at walks over
// those two and must finish at the end of the text. "2026-12-21T10:36:34.331453+0000" is 20808
// days and 38194 seconds, 1797849394 in all.
std::int64_t parse_iso_time(const std::string& s) {
    // The length is tested first, so that the indexes after it stay inside a short text.
    bool ok = s.size() >= 19 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == ' ') && s[13] == ':' &&
              s[16] == ':';
    const int year = digits(s, 0, 4, ok), month = digits(s, 5, 2, ok), day = digits(s, 8, 2, ok);
    const int hour = digits(s, 11, 2, ok), minute = digits(s, 14, 2, ok), second = digits(s, 17, 2, ok);
    // Second 60 is let through: ISO 8601 has it for a leap second.
    if (!ok || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return -1;
    std::size_t at = 19;
    // The fraction is dropped, not rounded: .999 still belongs to the same second.
    if (at < s.size() && s[at] == '.') {
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    // A time without a zone ends in -1, since it names no single moment. +0200 and +02:00 both
    // give 7200, which is subtracted below: 10:36:34 there is 08:36:34 UTC.
    std::int64_t offset = 0;
    if (at < s.size() && s[at] == 'Z') {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const int sign = s[at] == '-' ? -1 : 1;
        ++at;
        const int oh = digits(s, at, 2, ok);
        // at may now lie past the end; the next test and digits() both compare it with the size.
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

// A value of the document as the reader hands it: a text, or a number.
struct Scalar {
    enum class Kind { text, unsigned_number, signed_number, other };
    Kind kind = Kind::other;
    // Points into the reader's buffer and is good during the event alone; as_text() copies what is
    // to be kept.
    const char* text = nullptr;
    std::size_t length = 0;
    std::uint64_t u = 0;
    std::int64_t i = 0;

    std::string as_text() const { return kind == Kind::text ? std::string(text, length) : std::string(); }
    bool is(const char* s) const { return kind == Kind::text && std::string(text, length) == s; }
    // A number that smbstatus writes as a JSON number or as a text of digits.
    bool as_unsigned(std::uint64_t& n) const {
        // n is written on success alone, so a caller that ignores the result keeps the value its
        // field had.
        if (kind == Kind::unsigned_number) {
            n = u;
            return true;
        }
        // UINT64_MAX has 20 digits; a longer text is refused even when it starts with zeros.
        if (kind != Kind::text || length == 0 || length > 20) return false;
        std::uint64_t x = 0;
        for (std::size_t k = 0; k < length; ++k) {
            if (text[k] < '0' || text[k] > '9') return false;
            const std::uint64_t d = static_cast<std::uint64_t>(text[k] - '0');
            // Tests before multiplying that x * 10 + d fits. With x at 1844674407370955161 a last
            // digit of 5 passes and gives UINT64_MAX; 6 lowers the quotient by one and is refused.
            if (x > (UINT64_MAX - d) / 10) return false;
            x = x * 10 + d;
        }
        n = x;
        return true;
    }
    // Negative numbers come as they are; the rest go through as_unsigned(), so a text of digits
    // counts as well. Anything else, a text such as "-1" or a number over INT64_MAX included,
    // becomes smb_unknown.
    std::int64_t as_signed() const {
        if (kind == Kind::signed_number) return i;
        std::uint64_t n = 0;
        if (as_unsigned(n) && n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
        return model::smb_unknown;
    }
};

// The names stand in the order of the enumerators after none: name s belongs to Section s + 1.
// start(), present and kept_ count on that shift, so a new section needs the same place in both
// lists and the array sizes and loops of 4 raised.
enum class Section { none, sessions, tcons, open_files, byte_range_locks };
constexpr const char* section_names[] = {"sessions", "tcons", "open_files", "byte_range_locks"};

// The deepest level whose keys are kept: the document's facts lie at most
// six containers deep; anything deeper is passed over, however deep.
constexpr int kept_levels = 8;

// The reader's events into the facts, as they come: no tree of the
// document is built.  level is the number of containers open; key[L] the
// key last read in the object open at level L.
class Decoder {
public:
    explicit Decoder(model::SmbStatus& status) : st_(status) {}

    // Every event returns true, so the reader stops at the end of the input or at a fault in the
    // JSON itself; unwanted values are passed over, not refused.
    bool Null() { return value(Scalar()); }
    bool Bool(bool) { return value(Scalar()); }
    bool Int(int v) { return Int64(v); }
    bool Uint(unsigned v) { return Uint64(v); }
    bool Int64(std::int64_t v) {
        // Numbers from zero up take the unsigned path, which leaves signed_number to negative
        // ones.
        if (v >= 0) return Uint64(static_cast<std::uint64_t>(v));
        Scalar s;
        s.kind = Scalar::Kind::signed_number;
        s.i = v;
        return value(s);
    }
    bool Uint64(std::uint64_t v) {
        Scalar s;
        s.kind = Scalar::Kind::unsigned_number;
        s.u = v;
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) s.i = static_cast<std::int64_t>(v);
        return value(s);
    }
    bool Double(double) { return value(Scalar()); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return value(Scalar()); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        Scalar s;
        s.kind = Scalar::Kind::text;
        s.text = text;
        s.length = length;
        return value(s);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        // Keys of deeper objects have no slot and are dropped; the handlers ask for none beyond
        // level 6.
        if (level_ < kept_levels) key_[level_].assign(text, length);
        return true;
    }
    bool StartObject() { return start(false); }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool StartArray() { return start(true); }
    bool EndArray(rapidjson::SizeType) { return end(); }

    bool root_object = false;
    bool has_timestamp = false;
    bool has_version = false;
    // Set when the section opens as an object; one given as an array counts as missing.
    bool present[4] = {false, false, false, false};

private:
    const std::string& key(int level) const { return key_[level]; }

    // A scalar inside the container open at level_.
    bool value(const Scalar& v) {
        // The level tells what the value is: 1 a fact of the document, 2 a stray value among a
        // section's entries, 3 and deeper a part of an entry.
        const int l = level_;
        if (l == 0) return true;  // a root that is no object: not smbstatus's
        if (l == 1) {
            // A timestamp or version that is not a text leaves its flag false, and the document is
            // refused at the end.
            if (key(1) == "timestamp" && v.kind == Scalar::Kind::text) {
                st_.timestamp = v.as_text();
                has_timestamp = true;
            } else if (key(1) == "version" && v.kind == Scalar::Kind::text) {
                st_.version = v.as_text();
                has_version = true;
            } else if (key(1) == "smb_conf") {
                st_.smb_conf = v.as_text();
            }
            return true;
        }
        if (section_ == Section::none) return true;
        if (l == 2) {
            ++st_.skipped;  // an entry that is no object
            return true;
        }
        // Drops the fields of a skipped entry, which would otherwise land in the entry kept before
        // it.
        if (!entry_) return true;
        switch (section_) {
            case Section::sessions: session_value(l, v); break;
            case Section::tcons: tcon_value(l, v); break;
            case Section::open_files: open_value(l, v); break;
            case Section::byte_range_locks: lock_value(l, v); break;
            case Section::none: break;
        }
        return true;
    }

    void session_value(int l, const Scalar& v) {
        model::SmbSession& x = st_.sessions.back();
        if (l == 3) {
            const std::string& k = key(3);
            // The entry's own key serves as id until a non-empty "session_id" replaces it.
            if (k == "session_id" && v.kind == Scalar::Kind::text && v.length > 0) x.id = v.as_text();
            else if (k == "uid") x.uid = v.as_signed();
            else if (k == "username") x.username = v.as_text();
            else if (k == "groupname") x.groupname = v.as_text();
            else if (k == "remote_machine") x.remote_machine = v.as_text();
            else if (k == "hostname") x.hostname = v.as_text();
            else if (k == "session_dialect") x.dialect = v.as_text();
        } else if (l == 4 && key(3) == "server_id" && key(4) == "pid") {
            v.as_unsigned(x.pid);
        }
    }

    void tcon_value(int l, const Scalar& v) {
        model::SmbTcon& x = st_.tcons.back();
        if (l == 3) {
            const std::string& k = key(3);
            if (k == "tcon_id" && v.kind == Scalar::Kind::text && v.length > 0) x.id = v.as_text();
            else if (k == "service") x.service = v.as_text();
            else if (k == "session_id") x.session_id = v.as_text();
            else if (k == "machine") x.machine = v.as_text();
            else if (k == "connected_at") x.connected_at = v.as_text();
        } else if (l == 4 && key(3) == "server_id" && key(4) == "pid") {
            v.as_unsigned(x.pid);
        }
    }

    void file_id_value(int l, const Scalar& v, model::SmbFileId& id) {
        if (l != 4 || key(3) != "fileid") return;
        // The two keys may come in either order, and known needs both. begin_entry() clears the
        // flags, so one file's devid cannot pair with the next one's inode.
        if (key(4) == "devid") have_devid_ = v.as_unsigned(id.devid);
        if (key(4) == "inode") have_inode_ = v.as_unsigned(id.inode);
        id.known = have_devid_ && have_inode_;
    }

    void open_value(int l, const Scalar& v) {
        model::SmbOpenFile& f = st_.open_files.back();
        file_id_value(l, v, f.id);
        if (l == 4 && key(3) == "opens") ++st_.skipped;  // an open that is no object
        // Level 4 is "opens", 5 one open, 6 a group in it such as "access_mask". Without sub_,
        // back() could be called on an empty list or return the previous open.
        if (l < 5 || key(3) != "opens" || !sub_) return;
        model::SmbOpen& o = f.opens.back();
        if (l == 5) {
            if (key(5) == "uid") o.uid = v.as_signed();
            else if (key(5) == "opened_at") o.opened_at = v.as_text();
        } else if (l == 6) {
            if (key(5) == "server_id" && key(6) == "pid") {
                v.as_unsigned(o.pid);
            } else if (key(5) == "access_mask" && key(6) == "text") {
                o.access = v.as_text();
            } else if (key(5) == "access_mask" && key(6) == "hex") {
                const std::string hex = v.as_text();
                // After the prefix at most 16 digits remain, which fit 64 bits, so strtoull cannot
                // overflow. "0x00120089" gives 1179785. Text left over after the number, or a
                // value over INT64_MAX, leaves access_mask as it was.
                if (hex.size() > 2 && hex.size() <= 18 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
                    char* end = nullptr;
                    const unsigned long long m = std::strtoull(hex.c_str() + 2, &end, 16);
                    if (*end == '\0' && m <= static_cast<unsigned long long>(INT64_MAX))
                        o.access_mask = static_cast<std::int64_t>(m);
                }
            } else if (key(5) == "sharemode" && key(6) == "text") {
                o.sharemode = v.as_text();
            }
        }
    }

    void lock_value(int l, const Scalar& v) {
        model::SmbLockedFile& f = st_.byte_range_locks.back();
        file_id_value(l, v, f.id);
        if (l == 4 && key(3) == "locks") ++st_.skipped;  // a lock that is no object
        if (l < 5 || key(3) != "locks" || !sub_) return;
        model::SmbByteRangeLock& x = f.locks.back();
        if (l == 5) {
            // A lock of another type is kept and marked '?', not skipped.
            if (key(5) == "type") x.type = v.is("R") ? 'R' : v.is("W") ? 'W' : '?';
            else if (key(5) == "start") v.as_unsigned(x.start);
            else if (key(5) == "size") v.as_unsigned(x.size);
        } else if (l == 6 && key(5) == "server_id" && key(6) == "pid") {
            v.as_unsigned(x.pid);
        }
    }

    // A container that opens inside the one at level_.
    bool start(bool array) {
        const int l = level_;
        if (l == 0) {
            root_object = !array;
        } else if (l == 1) {
            // Cleared first, so that under an unknown key, or a section given as an array, the
            // content is passed over.
            section_ = Section::none;
            for (int s = 0; s < 4; ++s)
                if (!array && key(1) == section_names[s]) {
                    section_ = static_cast<Section>(s + 1);
                    present[s] = true;
                }
        } else if (l == 2 && section_ != Section::none) {
            begin_entry(array);
        } else if (l == 3 && entry_) {
            // The two differ in shape: "opens" must be an object, "locks" an array. The wrong
            // shape leaves the flag false, and begin_sub() then takes nothing from it.
            if (section_ == Section::open_files && key(3) == "opens") opens_seen_ = !array;
            if (section_ == Section::byte_range_locks && key(3) == "locks") locks_seen_ = array;
        } else if (l == 4 && entry_) {
            begin_sub(array);
        }
        // Counted beyond the kept levels too, so that each end() matches its start().
        ++level_;
        if (level_ < kept_levels) {
            array_[level_] = array;
            // A key left by an earlier container at this level must not match. Inside an array,
            // which has no keys, it stays empty.
            key_[level_].clear();
        }
        return true;
    }

    // entry_ turns true once an element has been appended, which is what lets the value functions
    // use back(). A refused entry adds one to skipped, whatever it holds.
    void begin_entry(bool array) {
        entry_ = false;
        if (array) {
            ++st_.skipped;
            return;
        }
        const std::string& k = key(2);
        // The cap is per section and runs over the whole document, even if a section's name comes
        // twice.
        std::size_t& kept = kept_[static_cast<int>(section_) - 1];
        if (kept >= model::max_smb_entries) {
            ++st_.skipped;
            return;
        }
        ++kept;
        entry_ = true;
        opens_seen_ = locks_seen_ = have_devid_ = have_inode_ = false;
        switch (section_) {
            case Section::sessions: st_.sessions.emplace_back().id = k; break;
            case Section::tcons: st_.tcons.emplace_back().id = k; break;
            case Section::open_files: st_.open_files.emplace_back().path = k; break;
            case Section::byte_range_locks: st_.byte_range_locks.emplace_back().path = k; break;
            case Section::none: break;
        }
    }

    // An open (under "opens") or a lock (in "locks").
    void begin_sub(bool array) {
        sub_ = false;
        const bool opens = section_ == Section::open_files && key(3) == "opens" && opens_seen_;
        const bool locks = section_ == Section::byte_range_locks && key(3) == "locks" && locks_seen_;
        if (!opens && !locks) return;
        if (array) {
            ++st_.skipped;
            return;
        }
        if (opens) {
            model::SmbOpenFile& f = st_.open_files.back();
            // This cap is for each file by itself, as is the one for locks.
            if (f.opens.size() >= model::max_smb_entries) {
                ++st_.skipped;
                return;
            }
            f.opens.emplace_back();
        } else {
            model::SmbLockedFile& f = st_.byte_range_locks.back();
            if (f.locks.size() >= model::max_smb_entries) {
                ++st_.skipped;
                return;
            }
            f.locks.emplace_back();
        }
        // Set after the append: for a refused open or lock it stays false, and the fields are
        // passed over.
        sub_ = true;
    }

    bool end() {
        // Lowered first, so that l is the value start() saw when this container opened.
        --level_;
        const int l = level_;
        if (l == 2 && entry_) {
            // An open file without its opens, a locked file without its locks.
            if (section_ == Section::open_files && !opens_seen_) ++st_.skipped;
            if (section_ == Section::byte_range_locks && !locks_seen_) ++st_.skipped;
            // The file stays in its list even when it was counted as skipped just above.
            entry_ = false;
        } else if (l == 1) {
            section_ = Section::none;
        } else if (l == 4) {
            sub_ = false;
        }
        return true;
    }

    model::SmbStatus& st_;
    int level_ = 0;
    std::string key_[kept_levels];
    bool array_[kept_levels] = {};
    Section section_ = Section::none;
    std::size_t kept_[4] = {0, 0, 0, 0};
    bool entry_ = false;  // an entry of a section is open, and kept
    bool sub_ = false;    // an open or a lock is open, and kept
    bool opens_seen_ = false, locks_seen_ = false;
    bool have_devid_ = false, have_inode_ = false;
};

}  // namespace

ParseResult parse_smbstatus(ByteView bytes, model::SmbStatus& status, std::string& reason) {
    // Emptied here and again on failure, because the Decoder writes into it while the reader is
    // still going: a fault late in the input would leave half the facts behind.
    status = model::SmbStatus();
    if (bytes.size > model::max_smbstatus_bytes) {
        reason = "over " + std::to_string(model::max_smbstatus_bytes / (1024 * 1024)) + " MiB";
        return ParseResult::too_large;
    }
    Decoder decoder(status);
    rapidjson::MemoryStream memory(reinterpret_cast<const char*>(bytes.data), bytes.size);
    // This stream also passes over a UTF-8 byte order mark at the start.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
    rapidjson::Reader reader;
    // Iterative: no recursion however deep the input nests; UTF-8 checked,
    // so that every text taken from it is valid.
    const rapidjson::ParseResult r =
        reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(in, decoder);
    std::size_t offset = r.Offset();
    const char* error = r.IsError() ? rapidjson::GetParseError_En(r.Code()) : nullptr;
    // The reader takes a NUL byte for the end: bytes after one are no part
    // of a document.
    if (!error && in.Tell() < bytes.size) {
        error = "The document root must not be followed by other values.";
        offset = in.Tell();
    }
    if (error) {
        status = model::SmbStatus();
        reason = std::string("not JSON: ") + error + " at byte " + std::to_string(offset);
        return ParseResult::not_json;
    }
    if (!decoder.root_object || !decoder.has_timestamp || !decoder.has_version) {
        status = model::SmbStatus();
        reason = "not an smbstatus document (no \"timestamp\" and \"version\" at its top)";
        return ParseResult::not_smbstatus;
    }
    // A timestamp that cannot be read gives -1 here, and the result is still ok.
    status.time = parse_iso_time(status.timestamp);
    for (int s = 0; s < 4; ++s)
        if (!decoder.present[s]) status.missing.emplace_back(section_names[s]);
    return ParseResult::ok;
}

}  // namespace smb
}  // namespace korvane
