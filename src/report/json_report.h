// The JSON report: the lock model's facts as one JSON document (schema 2,
// docs/report.schema.json), written as the facts arrive, with no document
// tree in memory.
//
// Every text in the document is valid UTF-8: texts from the files are
// converted from the code page the run names, host paths are cleaned up,
// and a text that is not plain ASCII keeps its raw bytes beside it as
// upper-case hex in a sibling key ("name" and "name_hex").  Raw bytes of
// every lock entry, record and key value are there as hex too.
//
// end() closes whatever is still open, at any point of the run (also before
// lock_file(), when the input did not open), so that every run that reaches
// the report writes exactly one document.  A failure and the network
// control file's problems go into the document and, as one line each, to
// the error stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/report_sink.h"

namespace korvane {

// The version of the report's schema: 2 since its users list also holds
// the slots whose user has left ("in_use": false).
constexpr int report_schema_version = 2;

class JsonReport : public model::ReportSink {
public:
    // doc receives the document; err the one-line messages; texts from the
    // files are in the given code page.
    JsonReport(std::FILE* doc, std::FILE* err, int codepage);
    ~JsonReport() override;
    JsonReport(const JsonReport&) = delete;
    JsonReport& operator=(const JsonReport&) = delete;

    void lock_file(const model::LockFile& file) override;
    void layout(model::Layout layout, std::int64_t size) override;
    void directory_lock() override;
    void net_dir(std::string_view dir) override;
    void net_file(const model::NetFile& net) override;
    void user_table(const model::UserTable& users) override;
    void begin_tables() override;
    void end_tables() override;
    void table(int index, std::string_view name) override;
    void locks_as(int first) override;
    void listed_before() override;
    bool lists_every_table() const override { return false; }
    void lock(const model::LockEntry& entry) override;
    void table_end() override;
    void newer_format() override;
    void begin_records() override;
    void end_records() override;
    void record(const model::LockRecord& record) override;
    void notice(const model::Damage& damage) override;
    void end(const model::RunEnd& end) override;

    // False when a write to the document's stream failed (or the writer
    // refused a value); error() then gives the write's errno (0 when unknown).
    bool ok() const;
    int error() const;

    // The most notices a document keeps; later ones go to the error stream only.
    static constexpr std::size_t max_notices = 32;

private:
    void check_stream() const;
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
