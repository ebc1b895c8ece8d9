// String scanning reads many bytes at a time; these cases put the byte that
// matters at every offset around the block sizes, so that a stop or a check
// missed at a block edge shows up as a wrong text or position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace protocol::json {
namespace {

using testing::Path;

std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

constexpr std::string_view kInvalidUnicode = "error: invalid unicode code point";
constexpr std::string_view kControl =
    "error: control character (\\u0000-\\u001F) found while parsing a string";

struct ScanCase {
    std::string input;
    std::string bytes;  // the outcome on the bytes path
    std::string text;   // and on the text path, which does not check UTF-8
};

std::vector<ScanCase> cases_for(std::size_t k, std::size_t m) {
    const std::string p(k, 'a');
    const std::string s(m, 'b');
    auto quoted = [](const std::string& body) { return "\"" + body + "\""; };
    auto ok = [](const std::string& value) { return "ok \"" + value + "\""; };
    std::vector<ScanCase> out;
    auto add = [&](std::string input, std::string bytes, std::string text) {
        out.push_back({std::move(input), std::move(bytes), std::move(text)});
    };
    std::string input;

    input = quoted(p + "\xff" + s);
    add(input, std::string(kInvalidUnicode) + at(input.size()), ok(p + "\xff" + s));
    add(quoted(p + "\xc3\xa9" + s), ok(p + "\xc3\xa9" + s), ok(p + "\xc3\xa9" + s));
    add(quoted(p + "\\u00e9" + s), ok(p + "\xc3\xa9" + s), ok(p + "\xc3\xa9" + s));

    // A raw byte above 0x7F after an escape, and a sequence cut by one.
    input = quoted(p + "\\n" + s + "\xe9");
    add(input, std::string(kInvalidUnicode) + at(input.size()), ok(p + "\\n" + s + "\xe9"));
    input = quoted(p + "\xc3\\n\xa9" + s);
    add(input, std::string(kInvalidUnicode) + at(input.size()), ok(p + "\xc3\\n\xa9" + s));

    input = quoted(p + "\x01" + s);
    add(input, std::string(kControl) + at(k + 2), std::string(kControl) + at(k + 2));
    input = "\"" + p + s;
    add(input, "error: EOF while parsing a string" + at(input.size()),
        "error: EOF while parsing a string" + at(input.size()));
    return out;
}

TEST(StringScanTest, StopsAndChecksAtEveryOffset) {
    for (std::size_t k = 0; k <= 40; ++k) {
        for (std::size_t m : {0, 1, 7, 8, 9, 15, 16, 17, 33}) {
            for (const auto& c : cases_for(k, m)) {
                EXPECT_EQ(testing::decode<std::string>(c.input, Path::Bytes), c.bytes)
                    << "k=" << k << " m=" << m << " input=" << c.input;
                EXPECT_EQ(testing::decode<std::string>(c.input, Path::Text), c.text)
                    << "k=" << k << " m=" << m << " input=" << c.input;
            }
        }
    }
}

// A byte above 0x7F just past the closing quote belongs to the next string.
TEST(StringScanTest, NonAsciiAfterTheQuoteIsTheNextStringsConcern) {
    for (std::size_t k = 0; k <= 40; ++k) {
        const std::string p(k, 'a');
        std::string good = "[\"" + p + "\",\"\xc3\xa9\"]";
        EXPECT_EQ(testing::decode<std::vector<std::string>>(good, Path::Bytes),
                  "ok [\"" + p + "\",\"\xc3\xa9\"]")
            << k;
        std::string bad = "[\"" + p + "\",\"\xff\"]";
        EXPECT_EQ(testing::decode<std::vector<std::string>>(bad, Path::Bytes),
                  std::string(kInvalidUnicode) + at(bad.size() - 1))
            << k;
    }
}

// Skipped strings stop at the same bytes, with the skipping texts.
TEST(StringScanTest, SkippedStringsStopAtEveryOffset) {
    for (std::size_t k = 0; k <= 40; ++k) {
        const std::string p(k, 'a');
        for (const auto& [input, text] : std::vector<std::pair<std::string, std::string>>{
                 {"\"" + p + "\x01\"", std::string(kControl.substr(7)) + at(k + 1)},
                 {"\"" + p + "\xff\\\"\"", ""},
                 {"\"" + p, "EOF while parsing a string" + at(k + 1)},
             }) {
            Reader rd(input, true);
            Status st = rd.ignore_value();
            EXPECT_EQ(st.failed() ? st.error().text() : "", text)
                << "k=" << k << " input=" << input;
        }
    }
}


// The well-formed byte sequences as the Unicode standard tabulates them,
// written independently of the reader's check.
bool reference_utf8(std::string_view s) {
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
        std::size_t left = s.size() - i;
        if (b(0) <= 0x7F) {
            i += 1;
        } else if (in(b(0), 0xC2, 0xDF) && left >= 2 && in(b(1), 0x80, 0xBF)) {
            i += 2;
        } else if (left >= 3 && in(b(2), 0x80, 0xBF) &&
                   ((b(0) == 0xE0 && in(b(1), 0xA0, 0xBF)) ||
                    ((in(b(0), 0xE1, 0xEC) || in(b(0), 0xEE, 0xEF)) && in(b(1), 0x80, 0xBF)) ||
                    (b(0) == 0xED && in(b(1), 0x80, 0x9F)))) {
            i += 3;
        } else if (left >= 4 && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) &&
                   ((b(0) == 0xF0 && in(b(1), 0x90, 0xBF)) ||
                    (in(b(0), 0xF1, 0xF3) && in(b(1), 0x80, 0xBF)) ||
                    (b(0) == 0xF4 && in(b(1), 0x80, 0x8F)))) {
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

TEST(Utf8CheckTest, AgreesWithTheStandardsTableOnEveryShortSequence) {
    // Every pair of bytes at every offset of an eight-byte block, between ASCII.
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            for (std::size_t k = 0; k < 10; ++k) {
                std::string s = std::string(k, 'x') + char(a) + char(b) + std::string(11, 'y');
                ASSERT_EQ(valid_utf8(s), reference_utf8(s)) << a << " " << b << " at " << k;
            }
        }
    }
    // Every three bytes that start above 0xDF, and four-byte starts with the
    // edges of their second byte.
    for (unsigned a = 0xE0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            for (unsigned c = 0; c < 256; ++c) {
                std::string s = {'x', char(a), char(b), char(c)};
                ASSERT_EQ(valid_utf8(s), reference_utf8(s)) << a << " " << b << " " << c;
                if (a >= 0xF0 && (c == 0x80 || c == 0xBF || c == 0x7F || c == 0xC0)) {
                    for (unsigned d : {0x7Fu, 0x80u, 0xBFu, 0xC0u}) {
                        std::string t = s + char(d) + "z";
                        ASSERT_EQ(valid_utf8(t), reference_utf8(t)) << a << " " << b << " " << c << " " << d;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace protocol::json
