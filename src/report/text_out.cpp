#include "report/text_out.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "common/control_bytes.h"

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

void TextOut::file_text(std::string_view s) {
    if (!terminal_) {
        text(s);
        return;
    }
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        put(b < 0x20 || b == 0x7F ? '?' : c);
    }
}

void TextOut::escaped(std::string_view s) {
    if (has_control_bytes(s))
        text(escape_controls(s));
    else
        text(s);
}

void TextOut::padded(std::string_view s, int width, bool left) {
    const int fill = width - static_cast<int>(s.size());
    if (!left) spaces(fill);
    file_text(s);
    if (left) spaces(fill);
}

void TextOut::spaces(int n) {
    while (n > 0) {
        if (used_ == capacity) drain();
        const std::size_t k = std::min(static_cast<std::size_t>(n), capacity - used_);
        std::memset(buf_ + used_, ' ', k);
        used_ += k;
        n -= static_cast<int>(k);
    }
}

void TextOut::number(long long v, int width, char pad) {
    // Built from the right end of a field of its own: the digits from the
    // unsigned magnitude (so the most negative value needs no special
    // case), then the zeros, then the sign.  A width past the field is
    // padded with spaces before it.
    constexpr int field = 32;
    char cell[field];
    int at = field;
    unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (m >= 100) {
        const auto p = static_cast<std::size_t>(m % 100) * 2;
        m /= 100;
        cell[--at] = pairs[p + 1];
        cell[--at] = pairs[p];
    }
    if (m >= 10) {
        const auto p = static_cast<std::size_t>(m) * 2;
        cell[--at] = pairs[p + 1];
        cell[--at] = pairs[p];
    } else {
        cell[--at] = static_cast<char>('0' + m);
    }
    const int sign = v < 0 ? 1 : 0;
    if (pad == '0')
        while (field - at + sign < width && at > sign) cell[--at] = '0';
    if (sign) cell[--at] = '-';
    const int length = field - at;
    if (width > length) {
        if (pad == '0' && width > field) {
            // Zeros past the field still go after the sign.
            text(std::string_view(cell + at, static_cast<std::size_t>(sign)));
            for (int i = length; i < width; ++i) put('0');
            text(std::string_view(cell + at + sign, static_cast<std::size_t>(length - sign)));
            return;
        }
        spaces(width - length);
    }
    text(std::string_view(cell + at, static_cast<std::size_t>(length)));
}

void TextOut::hex2(std::uint8_t b) {
    static const char hex[] = "0123456789ABCDEF";
    put(hex[b >> 4]);
    put(hex[b & 0xF]);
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
        if (platform::wait_until_writable(stream_, e)) {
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
