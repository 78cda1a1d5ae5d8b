// A file read once a scan: what a reader asked of its bytes and what it
// got, kept in order, so that a later reader of the same file that asks the
// same is answered from memory.  The scan reads each network control file
// so, however many lock files name it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "model/neighbours.h"

namespace korvane {
namespace scan {

struct ByteLog {
    enum class Op : std::uint8_t { length, read, read_at, seek_by, seek_to };
    struct Step {
        Op op;
        std::int64_t arg;      // the position or the distance asked for
        std::size_t count;     // the bytes asked for
        long long result;      // what the file answered (a length, a count, 1 or 0 for a seek)
        std::size_t bytes_at;  // where the bytes it gave begin in bytes
    };
    std::vector<Step> steps;
    std::vector<std::uint8_t> bytes;
    // The most bytes it keeps: a read that gets more leaves it incomplete,
    // and an incomplete log answers no one.
    std::size_t limit = SIZE_MAX;
    bool complete = true;
};

// The file's own bytes, each request and its answer written to a log.
class RecordingSource : public model::ByteSource {
public:
    // kept, when given, counts the bytes the logs keep.
    RecordingSource(std::unique_ptr<model::ByteSource> file, std::shared_ptr<ByteLog> log,
                    std::size_t* kept = nullptr)
        : file_(std::move(file)), log_(std::move(log)), kept_(kept) {}

    std::int64_t length() override { return note(ByteLog::Op::length, 0, 0, file_->length(), nullptr); }
    long long read(std::uint8_t* buf, std::size_t count) override {
        return note(ByteLog::Op::read, 0, count, file_->read(buf, count), buf);
    }
    long long read_at(std::int64_t pos, std::uint8_t* buf, std::size_t count) override {
        return note(ByteLog::Op::read_at, pos, count, file_->read_at(pos, buf, count), buf);
    }
    bool seek_by(std::int64_t delta) override { return note(ByteLog::Op::seek_by, delta, 0, file_->seek_by(delta), nullptr) != 0; }
    bool seek_to(std::int64_t pos) override { return note(ByteLog::Op::seek_to, pos, 0, file_->seek_to(pos), nullptr) != 0; }

private:
    long long note(ByteLog::Op op, std::int64_t arg, std::size_t count, long long result, const std::uint8_t* buf) {
        if (!log_->complete) return result;
        const std::size_t n = buf && result > 0 ? static_cast<std::size_t>(result) : 0;
        if (n > log_->limit - log_->bytes.size()) {
            log_->complete = false;
            if (kept_) *kept_ -= log_->bytes.size();
            log_->steps = {};
            log_->bytes = {};
            return result;
        }
        log_->steps.push_back(ByteLog::Step{op, arg, count, result, log_->bytes.size()});
        log_->bytes.insert(log_->bytes.end(), buf, buf + n);
        if (kept_) *kept_ += n;
        return result;
    }
    std::unique_ptr<model::ByteSource> file_;
    std::shared_ptr<ByteLog> log_;
    std::size_t* kept_;
};

// A log's answers, in its order, to a reader that asks what its first
// reader asked; a request the log does not hold fails as a read error would.
class ReplaySource : public model::ByteSource {
public:
    explicit ReplaySource(std::shared_ptr<const ByteLog> log) : log_(std::move(log)) {}

    std::int64_t length() override {
        const ByteLog::Step* s = next(ByteLog::Op::length, 0, 0);
        return s ? s->result : -1;
    }
    long long read(std::uint8_t* buf, std::size_t count) override { return give(next(ByteLog::Op::read, 0, count), buf); }
    long long read_at(std::int64_t pos, std::uint8_t* buf, std::size_t count) override {
        return give(next(ByteLog::Op::read_at, pos, count), buf);
    }
    bool seek_by(std::int64_t delta) override {
        const ByteLog::Step* s = next(ByteLog::Op::seek_by, delta, 0);
        return s && s->result != 0;
    }
    bool seek_to(std::int64_t pos) override {
        const ByteLog::Step* s = next(ByteLog::Op::seek_to, pos, 0);
        return s && s->result != 0;
    }

private:
    const ByteLog::Step* next(ByteLog::Op op, std::int64_t arg, std::size_t count) {
        if (at_ >= log_->steps.size()) return nullptr;
        const ByteLog::Step& s = log_->steps[at_];
        if (s.op != op || s.arg != arg || s.count != count) return nullptr;
        ++at_;
        return &s;
    }
    long long give(const ByteLog::Step* s, std::uint8_t* buf) {
        if (!s) return -1;
        if (s->result > 0) std::memcpy(buf, log_->bytes.data() + s->bytes_at, static_cast<std::size_t>(s->result));
        return s->result;
    }
    std::shared_ptr<const ByteLog> log_;
    std::size_t at_ = 0;
};

}  // namespace scan
}  // namespace korvane
