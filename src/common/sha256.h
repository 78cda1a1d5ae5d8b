// SHA-256 (FIPS 180-4) of a byte string, and the base64 of a digest: the
// page's Content-Security-Policy names its own inline style and script by
// the hash of their bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Base64 with padding (RFC 4648, section 4).
std::string base64(std::string_view bytes);

// "sha256-" and the base64 of the digest of bytes, as a CSP source names it.
std::string csp_hash(std::string_view bytes);

}  // namespace korvane
