// RapidJSON's output stream over a run's buffered writer, for the printers
// that write their documents through rapidjson::Writer.
#pragma once

#include <string_view>

#include <rapidjson/writer.h>

#include "common/control_bytes.h"
#include "common/text_out.h"

namespace korvane {
namespace json_stream {

// Every C1 control in the document's strings goes out as "\u0080" to
// "\u009F" (common/control_bytes.h): a byte C2 waits for the next.
class OutStream {
public:
    using Ch = char;
    explicit OutStream(TextOut& out) : out_(out) {}
    ~OutStream() { Flush(); }
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;
    void Put(char c) {
        const auto b = static_cast<unsigned char>(c);
        if (lead_) {
            lead_ = false;
            if (b >= 0x80 && b <= 0x9F) {
                char cell[6];
                put_json_c1(cell, b);
                out_.text(std::string_view(cell, sizeof cell));
                return;
            }
            out_.put(static_cast<char>(c1_lead));
        }
        if (b == c1_lead) {
            lead_ = true;
            return;
        }
        out_.put(c);
    }
    void Flush() {
        if (lead_) out_.put(static_cast<char>(c1_lead));
        lead_ = false;
    }

private:
    TextOut& out_;
    bool lead_ = false;
};

using Writer = rapidjson::Writer<OutStream>;

}  // namespace json_stream
}  // namespace korvane
