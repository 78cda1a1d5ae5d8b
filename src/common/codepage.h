// Texts taken from files, in a DOS or Windows single-byte code page, as
// UTF-8 for the JSON report; and any byte string made valid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The single-byte code pages Korvane converts from.
bool codepage_known(int codepage);

// The known code pages, ascending (for help texts and completion).
const std::vector<int>& known_codepages();

// Bytes in that code page as UTF-8: bytes 0x00-0x7F as themselves, each
// other byte as its Unicode character; a byte the code page leaves
// undefined becomes U+FFFD.  An unknown code page converts as if every
// byte above 0x7F were undefined.
std::string to_utf8(std::string_view bytes, int codepage);

// Any byte string made valid UTF-8: valid sequences kept, each byte of an
// invalid sequence becomes U+FFFD (for names from the host, e.g. file names).
std::string sanitize_utf8(std::string_view bytes);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

}  // namespace korvane
