// Texts taken from files, in a DOS or Windows code page, as UTF-8 for the
// JSON report; and any byte string made valid UTF-8.
//
// The common single-byte code pages have tables here; every other code page
// (the double-byte ones of East Asia among them) is converted by the host's
// own converter, which the driver lends for the length of a run.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The host's converter of code pages, by their Windows numbers.  It
// converts strictly; what does not convert is replaced here, the same on
// every host.
class HostCodepages {
public:
    virtual ~HostCodepages() = default;
    // True when the host converts from this code page.
    virtual bool converts(int codepage) = 0;
    // All of bytes, in a code page converts() accepted, as UTF-8 appended
    // to utf8.  False, utf8 as it was, when any byte is not part of a
    // character of the code page or the last character is cut short; no
    // byte beyond the view is read.
    virtual bool convert(std::string_view bytes, int codepage, std::string& utf8) = 0;
};

// For as long as it lives, the code pages without a table here are
// converted by host (the driver holds one for each run; without one they
// are unknown).  Only a code page whose bytes 0x00-0x7F are ASCII is taken
// from the host: the reports pass ASCII texts on unconverted.
class UsingHostCodepages {
public:
    explicit UsingHostCodepages(HostCodepages& host);
    ~UsingHostCodepages();
    UsingHostCodepages(const UsingHostCodepages&) = delete;
    UsingHostCodepages& operator=(const UsingHostCodepages&) = delete;

    // True when the host converts the code page, and its bytes 0x00-0x7F
    // are ASCII (asked once for each code page).
    bool converts(int codepage);
    // Bytes in a code page converts() accepted, as UTF-8: a byte that
    // begins no character of the code page, or a character cut short by
    // the end, becomes one U+FFFD, and the next character is looked for at
    // the byte after it.
    std::string to_utf8(std::string_view bytes, int codepage);

private:
    bool convert(std::string_view bytes, int codepage, std::string& utf8);

    HostCodepages& host_;
    UsingHostCodepages* previous_;
    std::map<int, bool> answers_;
};

// The code pages Korvane converts from: those with a table, and those the
// host converts.
bool codepage_known(int codepage);

// Bytes in that code page as UTF-8: bytes 0x00-0x7F as themselves (in a
// code page with a table), each character as its Unicode character; a byte
// or sequence the code page leaves undefined becomes U+FFFD.  An unknown
// code page converts as if every byte above 0x7F were undefined.
std::string to_utf8(std::string_view bytes, int codepage);

// Any byte string made valid UTF-8: valid sequences kept, each byte of an
// invalid sequence becomes U+FFFD (for names from the host, e.g. file names).
std::string sanitize_utf8(std::string_view bytes);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

}  // namespace korvane
