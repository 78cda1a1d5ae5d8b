/*
 * Checks the SHA-256 digest and the two encodings built around it against fixed answers. Inputs
 * run from nothing to a million bytes, and the last test turns the digest of an empty text into
 * the source expression a CSP header uses.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"

namespace korvane {
namespace {

// The hex function takes text, so the digest's bytes are viewed as characters in place; the result
// is upper case.
std::string hex_digest(const std::string& bytes) {
    const Sha256Digest d = sha256(bytes);
    return hex_of(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The digests of FIPS 180-4's examples and of inputs whose padding takes a
// second block (55, 56 and 64 bytes).
TEST(Sha256, KnownDigests) {
    // Padding adds at least 9 bytes: 55 + 9 fills one block of 64 exactly, 56 + 9 needs another.
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {std::string(55, 'a'), "9F4390F8D30C2DD92EC9F095B65E2B9AE9B0A925A5258E241C9F1E910F734318"},
        {std::string(56, 'a'), "B35439A4AC6F0948B6D6F9E3C6AF0F5F590CE20F1BDE7090EF7970686EC6738A"},
        {std::string(64, 'a'), "FFE054FE7AE0CB6DC65C3AF9B61D5209F439851DB43D0BA5997337DF154668EB"},
        {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_digest(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, Base64AndCspSource) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("foob"), "Zm9vYg==");
    EXPECT_EQ(csp_hash(""), "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

}  // namespace
}  // namespace korvane
