// RapidJSON's output stream over a run's buffered writer, for the printers
// that write their documents through rapidjson::Writer.
#pragma once

#include <rapidjson/writer.h>

#include "common/text_out.h"

namespace korvane {
namespace json_stream {

class OutStream {
public:
    using Ch = char;
    explicit OutStream(TextOut& out) : out_(out) {}
    void Put(char c) { out_.put(c); }
    void Flush() {}

private:
    TextOut& out_;
};

using Writer = rapidjson::Writer<OutStream>;

}  // namespace json_stream
}  // namespace korvane
