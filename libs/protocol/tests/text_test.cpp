// The UTF-8 decoder, the White_Space property and the trims built on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "protocol/json/reader.hpp"
#include "protocol/text.hpp"

namespace protocol::text {

// Found by GoogleTest next to the type, so not in the unnamed namespace.
void PrintTo(const Decoded& d, std::ostream* out) {
    *out << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(d.code_point)
         << std::dec << " of " << d.length << " bytes";
}

namespace {

constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

std::uint32_t hex(char32_t c) {
    return static_cast<std::uint32_t>(c);
}

bool listed(char32_t c) {
    return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

// Every scalar value decodes from its own encoding, and is white space exactly when listed,
// whichever way it is asked; so every listed code point is, and each neighbour of one is not.
TEST(TextTest, EveryScalarValueDecodesAndIsWhiteSpaceOnlyWhenListed) {
    std::string encoded;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c == 0xD800) c = 0xE000;
        encoded.clear();
        json::push_utf8(encoded, c);
        const std::size_t length = encoded.size();
        const bool white = listed(c);
        ASSERT_EQ(decode(encoded, 0), (Decoded{c, length})) << std::hex << hex(c);
        ASSERT_EQ(is_white_space(c), white) << std::hex << hex(c);
        ASSERT_EQ(trim_white_space(encoded), white ? std::string_view() : std::string_view(encoded))
            << std::hex << hex(c);
        encoded += 'x';
        ASSERT_EQ(white_space_prefix(encoded), white ? length : 0) << std::hex << hex(c);
    }
}

TEST(TextTest, DecodeReadsShortestFormsOnlyAndBrokenBytesOneByOne) {
    struct Case {
        std::string name;
        std::string_view bytes;
        std::size_t at;
        Decoded want;
    };
    const Case cases[] = {
        {"ascii", "a", 0, {U'a', 1}},
        {"nul", std::string_view("\0", 1), 0, {0, 1}},
        {"at an offset", "a\xc3\xa9", 1, {0xE9, 2}},
        {"lowest two-byte", "\xc2\x80", 0, {0x80, 2}},
        {"highest two-byte", "\xdf\xbf", 0, {0x7FF, 2}},
        {"lowest three-byte", "\xe0\xa0\x80", 0, {0x800, 3}},
        {"below the surrogates", "\xed\x9f\xbf", 0, {0xD7FF, 3}},
        {"above the surrogates", "\xee\x80\x80", 0, {0xE000, 3}},
        {"highest three-byte", "\xef\xbf\xbf", 0, {0xFFFF, 3}},
        {"lowest four-byte", "\xf0\x90\x80\x80", 0, {0x10000, 4}},
        {"highest scalar value", "\xf4\x8f\xbf\xbf", 0, {0x10FFFF, 4}},
        {"a real U+FFFD", "\xef\xbf\xbd", 0, {kReplacement, 3}},
        // Everything else is one byte of U+FFFD.
        {"stray continuation", "\x80", 0, {kReplacement, 1}},
        {"last continuation", "\xbf", 0, {kReplacement, 1}},
        {"overlong NUL", "\xc0\x80", 0, {kReplacement, 1}},
        {"overlong space", "\xc0\xa0", 0, {kReplacement, 1}},
        {"overlong two-byte", "\xc1\xbf", 0, {kReplacement, 1}},
        {"overlong three-byte", "\xe0\x9f\xbf", 0, {kReplacement, 1}},
        {"overlong three-byte space", "\xe0\x80\xa0", 0, {kReplacement, 1}},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, {kReplacement, 1}},
        {"lowest surrogate", "\xed\xa0\x80", 0, {kReplacement, 1}},
        {"highest surrogate", "\xed\xbf\xbf", 0, {kReplacement, 1}},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0, {kReplacement, 1}},
        {"lead F5", "\xf5\x80\x80\x80", 0, {kReplacement, 1}},
        {"lead F8", "\xf8\x88\x80\x80\x80", 0, {kReplacement, 1}},
        {"lead FF", "\xff", 0, {kReplacement, 1}},
        {"cut-off two-byte", "\xc3", 0, {kReplacement, 1}},
        {"cut-off three-byte", "\xe2\x82", 0, {kReplacement, 1}},
        {"cut-off four-byte", "\xf0\x9f\x98", 0, {kReplacement, 1}},
        {"cut off by the view, not the buffer", std::string_view("\xe2\x82\xac", 2), 0, {kReplacement, 1}},
        {"ascii in place of a continuation", "\xe2\x28\xa1", 0, {kReplacement, 1}},
        {"lead in place of a continuation", "\xf0\x9f\xc3\xa9", 0, {kReplacement, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.bytes, c.at), c.want);
    }
}

TEST(TextTest, WhiteSpacePrefixTakesOneWholeCharacter) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"a ", 0},
        {"  ", 1},
        {"\t\n", 1},
        {"\xc2\xa0x", 2},
        {"\xe3\x80\x80\xe3\x80\x80", 3},
        {"\xe2\x80\x8b", 0},   // U+200B, zero-width space
        {"\xe2\x80 ", 0},      // a cut-off sequence before a space
        {"\xe2\x80", 0},       // the first two bytes of U+2000 alone
        {"\xc2", 0},           // the first byte of U+00A0 alone
        {"\xc0\xa0", 0},       // an overlong space
    };
    for (const auto& [s, n] : cases) EXPECT_EQ(white_space_prefix(s), n) << s;
}

TEST(TextTest, TrimTakesWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "a"},
        {" \t\r\n ", ""},
        {"  ayse\t\n", "ayse"},
        {"\xc2\xa0\xe3\x80\x80"
         "ay se\xe2\x80\x83",
         "ay se"},
        {"a \xe2\x80\xa8 b", "a \xe2\x80\xa8 b"},
        {"\xc2\x85"
         "a\xe1\x9a\x80",
         "a"},  // U+0085 and U+1680
        {"\xe2\x80\x8b"
         "a",
         "\xe2\x80\x8b"
         "a"},  // zero-width space is not White_Space
        {"\xe2\x81\x9e"
         "a\xe1\xbf\xbf",
         "\xe2\x81\x9e"
         "a\xe1\xbf\xbf"},  // U+205E and U+1FFF
        // Broken bytes are no white space: they stop the trim and stay.
        {"\x85"
         " a",
         "\x85"
         " a"},  // a stray continuation byte
        {"a \xc2", "a \xc2"},  // a cut-off sequence
        {"\xff ", "\xff"},
        {" \x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
        {"a\xe2\x80 ", "a\xe2\x80"},
        {"\xe2\x80 a", "\xe2\x80 a"},
        {"\xc0\xa0"
         "a\xc0\xa0",
         "\xc0\xa0"
         "a\xc0\xa0"},  // overlong spaces
        {"\xe0\x80\xa0 ", "\xe0\x80\xa0"},
        {"a\xe2\x80\x80\x80", "a\xe2\x80\x80\x80"},  // U+2000 and one continuation too many
        {"\x80\xe2\x80\x80", "\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace protocol::text
