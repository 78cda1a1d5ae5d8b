// The Samba settings audit's JSON document (docs/samba.schema.json).
#include <rapidjson/writer.h>

#include <string>

#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/text_out.h"
#include "common/json_stream.h"
#include "report/samba_output.h"

namespace korvane {
namespace samba {

namespace {

// Writes one finished audit as a single JSON object: a header with the status, the counts, the
// shares, then the findings. Values go out in the order of the calls, so each key must come
// directly before its value and each Start needs its End. Severities are tallied in a first pass,
// because the counts stand ahead of the findings they sum up. Texts of the audit pass through one
// of two helpers, which differ only in whether an empty text becomes "" or null.
constexpr std::uint64_t samba_schema_version = 1;

using OutStream = json_stream::OutStream;
using Writer = json_stream::Writer;

// A text from testparm or the host: valid UTF-8, control bytes as \xHH.
void text(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    // The escape is plain text to the writer, which escapes its backslash again: a byte 07 becomes
    // \x07 here and \\x07 in the output.
    const std::string s = sanitize_utf8(escape_controls(value));
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// The key is written even for an empty text, so a reader finds the same keys in every object.
void text_or_null(Writer& w, const char* key, const std::string& value) {
    if (value.empty()) {
        w.Key(key);
        w.Null();
    } else {
        text(w, key, value);
    }
}

}  // namespace

void print_json(const Audit& a, TextOut& out) {
    OutStream stream(out);
    Writer w(stream);
    std::uint64_t by_severity[3] = {0, 0, 0};
    // The severity's number is the index: 0 info, 1 warning, 2 error. A further severity would
    // need a larger array.
    for (const Finding& f : a.findings) ++by_severity[static_cast<int>(f.severity)];
    w.StartObject();
    text(w, "kind", "samba_check");
    w.Key("schema");
    w.Uint64(samba_schema_version);
    w.Key("status");
    w.Int(a.status());
    text_or_null(w, "config", a.config);
    text_or_null(w, "loaded", a.loaded);
    // The read flag decides, not the text: a failed read with an empty error gives "", not null.
    if (a.read) {
        w.Key("error");
        w.Null();
    } else {
        text(w, "error", a.error);
    }
    w.Key("counts");
    w.StartObject();
    w.Key("errors");
    w.Uint64(by_severity[2]);
    w.Key("warnings");
    w.Uint64(by_severity[1]);
    w.Key("info");
    w.Uint64(by_severity[0]);
    w.EndObject();
    w.Key("shares");
    w.StartArray();
    for (const Share& s : a.shares) {
        w.StartObject();
        text(w, "name", s.name);
        text_or_null(w, "path", s.path);
        text(w, "verdict", verdict_name(s.verdict));
        w.Key("judged");
        w.Bool(s.verdict == Verdict::judged);
        text_or_null(w, "evidence", s.evidence);
        text_or_null(w, "reason", s.reason);
        w.EndObject();
    }
    w.EndArray();
    w.Key("findings");
    w.StartArray();
    for (const Finding& f : a.findings) {
        w.StartObject();
        text(w, "code", code_name(f.code));
        text(w, "severity", severity_name(f.severity));
        text(w, "share", f.share);
        text_or_null(w, "path", f.path);
        text(w, "setting", f.setting);
        text(w, "value", f.value);
        text(w, "origin", origin_name(f.origin));
        text_or_null(w, "detail", f.detail);
        text(w, "risk", f.risk);
        text(w, "fix", f.fix);
        w.Key("not_covered");
        w.StartArray();
        // These go in without the cleaning in text(), so they have to be valid UTF-8 already.
        for (const std::string& n : f.not_covered) w.String(n.data(), static_cast<rapidjson::SizeType>(n.size()));
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    out.put('\n');
}

}  // namespace samba
}  // namespace korvane
