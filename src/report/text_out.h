// A buffered text stream with the few formats the report needs, written by
// hand: integers right- or left-aligned in a width (as "%4d", "%3d",
// "%02i" and "%ld" give them), strings padded to a width ("%-25s",
// "%27s"), two-digit upper-case hex ("%02X").  The buffer goes to the
// stream in large writes; a terminal gets it at the end of every line it
// is handed, so that what it shows is never behind the run.
//
// Texts taken from files go through file_text(): on a terminal every
// control byte (0x00 to 0x1F, 0x7F) is written as "?", so that a name in a
// lock file can neither move the cursor nor retitle the window; to a file
// or a pipe the bytes go exactly as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace korvane {

class TextOut {
public:
    TextOut(std::FILE* stream, bool terminal);
    ~TextOut();
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    std::FILE* stream() const { return stream_; }
    bool terminal() const { return terminal_; }

    void put(char c) {
        if (used_ == capacity) drain();
        buf_[used_++] = c;
    }
    void text(std::string_view s) {
        if (s.size() <= capacity - used_) {
            std::memcpy(buf_ + used_, s.data(), s.size());
            used_ += s.size();
            return;
        }
        text_in_parts(s);
    }
    // A text from a file: control bytes as "?" on a terminal.
    void file_text(std::string_view s);
    // file_text, padded with spaces to width: on the right when left is true.
    void padded(std::string_view s, int width, bool left);
    void spaces(int n);
    // The decimal number, right-aligned in at least width places, padded
    // with pad (' ' or '0'; zeros come after the sign).
    void number(long long v, int width = 0, char pad = ' ');
    // Two upper-case hexadecimal digits.
    void hex2(std::uint8_t b);
    // End of a line: on a terminal the line is written at once.
    void line_end() {
        put('\n');
        if (terminal_) drain();
    }

    // Writes what is buffered to the stream.  A failed write is kept: ok()
    // then says false and error() gives its errno (0 when unknown).
    void drain();
    // drain(), then the stream's own flush.
    void flush();
    // Drops what is buffered, unwritten: for an output that must not be written.
    void discard() { used_ = 0; }
    bool ok() const { return !failed_; }
    int error() const { return error_; }

    static constexpr std::size_t capacity = 64 * 1024;

private:
    void text_in_parts(std::string_view s);

    std::FILE* stream_;
    bool terminal_;
    bool failed_ = false;
    int error_ = 0;
    std::size_t used_ = 0;
    char* buf_;
};

}  // namespace korvane
