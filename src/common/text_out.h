// A buffered text stream with the few formats the report needs, written by
// hand: integers right- or left-aligned in a width (as "%4d", "%3d",
// "%02i" and "%ld" give them), strings padded to a width ("%-25s",
// "%27s"), two-digit upper-case hex ("%02X").  The buffer goes to the
// stream in large writes; a terminal gets it at the end of every line it
// is handed, so that what it shows is never behind the run.
//
// Texts taken from files go through file_text(): on a terminal every
// control byte (0x00 to 0x1F, 0x7F) and each byte of a C1 control (C2 80 to
// C2 9F) is written as "?", so that a name in a lock file can neither move
// the cursor nor retitle the window; to a file or a pipe the bytes go
// exactly as they are.  The outputs that are no byte-exact report (the
// scan's text, the watch's events) write texts from files through
// escaped(), each of them as "\xHH" wherever they go.  The rule is
// common/control_bytes.h's.
//
// A write that a descriptor in non-blocking mode refuses for want of room
// waits through the host's wait (platform::wait_until_writable), which the
// driver installs with wait_for_room_with() before anything is written;
// without one such a write is a failed write.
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
    // Waits until stream, whose write failed with errno e, can take more;
    // false when it never will.
    using WaitForRoom = bool (*)(std::FILE* stream, int e);
    // The wait of every TextOut of the process.
    static void wait_for_room_with(WaitForRoom wait) { wait_for_room_ = wait; }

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
    // A text from a file: control bytes and C1 controls as "?" on a terminal.
    void file_text(std::string_view s) {
        if (terminal_)
            terminal_text(s);
        else
            text(s);
    }
    // A text from a file with every control byte and C1 control as "\xHH"
    // (common/control_bytes.h).
    void escaped(std::string_view s);
    // file_text, padded with spaces to width: on the right when left is true.
    void padded(std::string_view s, int width, bool left) {
        const int fill = width - static_cast<int>(s.size());
        if (!left) spaces(fill);
        file_text(s);
        if (left) spaces(fill);
    }
    void spaces(int n) {
        if (n <= 0) return;
        if (static_cast<std::size_t>(n) <= capacity - used_) {
            std::memset(buf_ + used_, ' ', static_cast<std::size_t>(n));
            used_ += static_cast<std::size_t>(n);
            return;
        }
        spaces_in_parts(n);
    }
    // The decimal number, right-aligned in at least width places, padded
    // with pad (' ' or '0'; zeros come after the sign).  A narrow field
    // with room in the buffer, most of a report's numbers, is written in
    // place; the rest in parts.
    void number(long long v, int width = 0, char pad = ' ') {
        if (width <= narrow_field && capacity - used_ >= narrow_room) {
            used_ += narrow_number(buf_ + used_, v, width, pad);
            return;
        }
        number_in_parts(v, width, pad);
    }
    // Two upper-case hexadecimal digits.
    void hex2(std::uint8_t b);
    // Room for n bytes (at most capacity) in the buffer, to be written in
    // place through the pointer returned and kept with commit(past them).
    char* room(std::size_t n) {
        if (capacity - used_ < n) drain();
        return buf_ + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - buf_); }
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
    // The widest field number() writes in place, and the room it needs for
    // it: the padding is stored as one block of narrow_field bytes that
    // the sign and the digits (at most 20) then overwrite.
    static constexpr int narrow_field = 16;
    static constexpr std::size_t narrow_room = 2 * narrow_field + 8;

    // The number of decimal digits of m.
    static int digit_count(unsigned long long m) {
        int n = 1;
        for (;;) {
            if (m < 10) return n;
            if (m < 100) return n + 1;
            if (m < 1000) return n + 2;
            if (m < 10000) return n + 3;
            m /= 10000;
            n += 4;
        }
    }
    // Writes the digits of m so that the last one ends just before end:
    // two digits a step from a table of "00" to "99" (one multiplication
    // by the reciprocal of 100 each, in 32 bits once m fits there).
    static void write_digits(char* end, unsigned long long m) {
        static constexpr char pairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        while (m > 0xFFFFFFFFULL) {
            const auto p = static_cast<std::size_t>(m % 100) * 2;
            m /= 100;
            *--end = pairs[p + 1];
            *--end = pairs[p];
        }
        auto s = static_cast<std::uint32_t>(m);
        while (s >= 100) {
            const std::size_t p = static_cast<std::size_t>(s % 100) * 2;
            s /= 100;
            *--end = pairs[p + 1];
            *--end = pairs[p];
        }
        if (s >= 10) {
            const std::size_t p = static_cast<std::size_t>(s) * 2;
            *--end = pairs[p + 1];
            *--end = pairs[p];
        } else {
            *--end = static_cast<char>('0' + s);
        }
    }
    // number() into at, which has narrow_room bytes, for a width of at most
    // narrow_field; returns the count written.  The digits come from the
    // unsigned magnitude, so the most negative value needs no special case.
    static std::size_t narrow_number(char* at, long long v, int width, char pad) {
        const bool negative = v < 0;
        const unsigned long long m =
            negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        const int length = digit_count(m) + (negative ? 1 : 0);
        const int fill = width > length ? width - length : 0;
        std::memset(at, pad == '0' ? '0' : ' ', narrow_field);
        if (negative) at[pad == '0' ? 0 : fill] = '-';
        write_digits(at + fill + length, m);
        return static_cast<std::size_t>(fill + length);
    }
    void number_in_parts(long long v, int width, char pad);

public:
    // number() written in place at at, which has number_room bytes of
    // room, for a width of at most number_width; the count written.
    static constexpr int number_width = narrow_field;
    static constexpr std::size_t number_room = narrow_room;
    static std::size_t write_number(char* at, long long v, int width = 0, char pad = ' ') {
        return narrow_number(at, v, width, pad);
    }

private:
    void terminal_text(std::string_view s);
    void spaces_in_parts(int n);
    void text_in_parts(std::string_view s);

    static inline WaitForRoom wait_for_room_ = nullptr;

    std::FILE* stream_;
    bool terminal_;
    bool failed_ = false;
    int error_ = 0;
    std::size_t used_ = 0;
    char* buf_;
};

}  // namespace korvane
