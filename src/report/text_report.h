// The text report: every line of the report, every message that ends a run,
// and the hex dump of bytes that are not decoded.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/byte_view.h"
#include "model/report_sink.h"
#include "common/text_out.h"

namespace korvane {

// Writes length bytes as hexadecimal: a short run (under 16 bytes) on the
// current line, a longer one as lines of 16 bytes with a text column.  No
// more bytes than the view holds are ever written.
void hex_dump(TextOut& out, std::int16_t length, ByteView bytes, std::int16_t indent);

class TextReport : public model::ReportSink {
public:
    // Report lines go to report, messages to out, notices to err; out and
    // report may be the same stream.
    TextReport(TextOut& out, TextOut& report, std::FILE* err) : out_(out), report_(report), err_(err) {}

    void lock_file(const model::LockFile& file) override;
    void layout(model::Layout, std::int64_t) override {}
    void directory_lock() override;
    void net_dir(std::string_view dir) override;
    void net_file(const model::NetFile& net) override;
    void user_table(const model::UserTable&) override {}
    void begin_tables() override {}
    void end_tables() override {}
    void table(int index, std::string_view name) override;
    // Every table's locks are printed, a shared lock block's under each table.
    void locks_as(int) override {}
    void listed_before() override {}
    bool lists_every_table() const override { return true; }
    void lock(const model::LockEntry& entry) override;
    void table_end() override {}
    void newer_format() override;
    void begin_records() override {}
    void end_records() override {}
    void record(const model::LockRecord& record) override;
    void notice(const model::Damage& damage) override;
    void end(const model::RunEnd& end) override;

private:
    void prefix(int session, std::string_view user);
    bool lock_in_place(const model::LockEntry& e);
    std::string_view description(model::LockKind kind);
    void group_lock(const model::GroupLock& group);
    void key_value(const model::KeyField& field);
    // Once a report line could not be written, the run ends.
    void check_report();

    TextOut& out_;
    TextOut& report_;
    std::FILE* err_;
    std::string_view descriptions_[8] = {};  // of the lock kinds, measured once a run
};

}  // namespace korvane
