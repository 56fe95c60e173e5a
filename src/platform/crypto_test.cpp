/*
 * Checks the digest and Base64 functions against fixed expected values and against each other. The
 * one-shot SHA-1 is pinned to known digests first, then serves as the reference for hashing in
 * pieces and from a file. The Base64 cases cover each possible remainder of the input length
 * modulo three, and a long input shows that no line breaks appear.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tamsel::crypto {
namespace {

std::string base64_of(std::string_view text) {
    return base64_unpadded({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

TEST(Sha1, KnownDigests) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The explicit length keeps the leading zero byte in the string; only the digest's length is
    // checked here.
    EXPECT_EQ(sha1_hex(std::string("\0\xff", 2)).size(), 40u);
}

TEST(Sha1, PiecesAndFilesGiveTheOneShotDigest) {
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13);
    Sha1 pieces;
    // 7777 is not a multiple of SHA-1's 64-byte block, so pieces end mid-block; the last one has
    // 5575 bytes. The file below needs four reads of 65536 bytes or less.
    for (size_t at = 0; at < data.size(); at += 7777)
        pieces.update(std::string_view(data).substr(at, 7777));
    EXPECT_EQ(pieces.finish_hex(), sha1_hex(data));

    auto path = std::filesystem::temp_directory_path() / "tamsel-crypto-test.bin";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
    EXPECT_EQ(sha1_file_hex(path).value(), sha1_hex(data));
    std::filesystem::remove(path);
    // With the file removed, opening it fails and the result holds an error.
    EXPECT_FALSE(sha1_file_hex(path).has_value());
}

TEST(Base64, StandardAlphabetWithoutPadding) {
    // The last case reaches both non-alphanumeric symbols: the bits of FB FF split into 62, 63 and
    // 60, which are "+", "/" and "8".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(base64_of(input), expected) << input;
}

TEST(Base64, LongInputIsOneLine) {
    std::vector<unsigned char> data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    std::string encoded = base64_unpadded(data);
    // Rounds up without padding: 33333 full groups give 133332 characters and the one byte left
    // gives 2, so 133334.
    EXPECT_EQ(encoded.size(), (data.size() * 4 + 2) / 3);
    EXPECT_EQ(encoded.find_first_of("\n\r="), std::string::npos);
}

}  // namespace
}  // namespace tamsel::crypto
