#include "common/text_out.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/control_bytes.h"
#include "common/hex.h"

namespace korvane {

// The stream's own buffering is set where the stream is opened (the entry
// point, the report file), never here: a stream handed in by a caller may
// have been written to already, and may be one that has no unbuffered mode.
TextOut::TextOut(std::FILE* stream, bool terminal) : stream_(stream), terminal_(terminal), buf_(new char[capacity]) {}

TextOut::~TextOut() { delete[] buf_; }

void TextOut::text_in_parts(std::string_view s) {
    while (!s.empty()) {
        if (used_ == capacity) drain();
        const std::size_t n = std::min(s.size(), capacity - used_);
        std::memcpy(buf_ + used_, s.data(), n);
        used_ += n;
        s.remove_prefix(n);
    }
}

void TextOut::terminal_text(std::string_view s) {
    screen_safe(s, [this](char c) { put(c); });
}

void TextOut::escaped(std::string_view s) {
    if (has_control_bytes(s))
        text(escape_controls(s));
    else
        text(s);
}

void TextOut::spaces_in_parts(int n) {
    while (n > 0) {
        if (used_ == capacity) drain();
        const std::size_t k = std::min(static_cast<std::size_t>(n), capacity - used_);
        std::memset(buf_ + used_, ' ', k);
        used_ += k;
        n -= static_cast<int>(k);
    }
}

void TextOut::number_in_parts(long long v, int width, char pad) {
    // A wide field, or one at the end of the buffer: the digits in a cell
    // of their own, then the padding, the sign and the digits each through
    // the buffer's own calls (zeros after the sign, spaces before it).
    char cell[24];
    const bool negative = v < 0;
    const unsigned long long m =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    const int digits = digit_count(m);
    write_digits(cell + digits, m);
    const int length = digits + (negative ? 1 : 0);
    const int fill = width > length ? width - length : 0;
    if (pad != '0') spaces(fill);
    if (negative) put('-');
    if (pad == '0')
        for (int i = 0; i < fill; ++i) put('0');
    text(std::string_view(cell, static_cast<std::size_t>(digits)));
}

void TextOut::hex2(std::uint8_t b) {
    char cell[2];
    put_hex2(cell, b);
    text(std::string_view(cell, 2));
}

void TextOut::drain() {
    if (used_ == 0) return;
    std::size_t done = 0;
    while (!failed_ && done < used_) {
        errno = 0;
        done += std::fwrite(buf_ + done, 1, used_ - done, stream_);
        if (done == used_) break;
        const int e = errno;
        // A descriptor in non-blocking mode that is full takes the rest
        // once its reader has made room.
        if (wait_for_room_ && wait_for_room_(stream_, e)) {
            std::clearerr(stream_);
            continue;
        }
        failed_ = true;
        error_ = e;
    }
    used_ = 0;
}

void TextOut::flush() {
    drain();
    if (!failed_) {
        errno = 0;
        if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
            failed_ = true;
            error_ = errno;
        }
    }
}

}  // namespace korvane
