#include "report/text_out.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane {

TextOut::TextOut(std::FILE* stream, bool terminal) : stream_(stream), terminal_(terminal), buf_(new char[capacity]) {
#ifndef _WIN32
    // This is the stream's one writer and hands it whole buffers, so the
    // stream needs no buffer of its own: unbuffered, each goes out in one
    // write instead of the stream buffer's worth and then the rest.  (On
    // Windows a text stream translates line ends through its buffer.)
    // A terminal keeps the stream's own buffering.
    if (!terminal_) std::setvbuf(stream_, nullptr, _IONBF, 0);
#endif
}

TextOut::~TextOut() { delete[] buf_; }

void TextOut::text(std::string_view s) {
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

void TextOut::padded(std::string_view s, int width, bool left) {
    const int fill = width - static_cast<int>(s.size());
    if (!left) spaces(fill);
    file_text(s);
    if (left) spaces(fill);
}

void TextOut::spaces(int n) {
    for (int i = 0; i < n; ++i) put(' ');
}

void TextOut::number(long long v, int width, char pad) {
    char digits[24];
    int n = 0;
    // Digits from the unsigned magnitude, so that the most negative value
    // needs no special case.
    unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[n++] = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    const int length = n + (v < 0 ? 1 : 0);
    if (pad == ' ') spaces(width - length);
    if (v < 0) put('-');
    if (pad == '0')
        for (int i = length; i < width; ++i) put('0');
    while (n > 0) put(digits[--n]);
}

void TextOut::hex2(std::uint8_t b) {
    static const char hex[] = "0123456789ABCDEF";
    put(hex[b >> 4]);
    put(hex[b & 0xF]);
}

void TextOut::drain() {
    if (used_ == 0) return;
    if (!failed_) {
        errno = 0;
        if (std::fwrite(buf_, 1, used_, stream_) != used_) {
            failed_ = true;
            error_ = errno;
        }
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
