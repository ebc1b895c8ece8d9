/*
 * Checks the rules for message text and the exact error a refusal carries. Most cases sit in one
 * table that runs each text through `message_content` and through `message_text` with zero, one
 * and ten attachments, with `refusal` reducing every result to a message or nothing. Two further
 * tests cover the JSON form of the error and malformed UTF-8.
 */
#include "server_core/validate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The tests compare whole messages, so a change of wording in the rules has to be repeated here.
// The table expects `kAtMost` just for blank text that is too long and has attachments.
const std::string kLength = "must be 1 to 4000 characters";
const std::string kBlank = "must not be blank";
const std::string kControl = "control characters";
const std::string kAtMost = "must be at most 4000 characters";

// `n` counts units, not bytes: 4000 of the four-byte emoji make 16000 bytes and are still
// accepted, which shows that the limit counts characters.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// The refusal's field message, or none when the text is accepted; checks
// that every refusal has the one shape the page expects.
std::optional<std::string> refusal(const std::expected<void, protocol::ApiError>& r) {
    if (r) return std::nullopt;
    const auto* v = r.error().get_if<protocol::ApiError::Validation>();
    EXPECT_NE(v, nullptr);
    // EXPECT does not stop the function, so this return keeps the lines below from following a
    // null pointer. The text matches no expected message, so the caller's comparison fails too.
    if (!v) return "not a validation error";
    EXPECT_EQ(v->errors.size(), 1u);
    if (v->errors.size() != 1) return "not one field error";
    EXPECT_EQ(v->errors[0].field, "content");
    EXPECT_EQ(r.error().code(), 40000u);
    return v->errors[0].message;
}

// In both expected columns `nullopt` means that the text is accepted.
struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> alone;  // message_content, and message_text without attachments
    std::optional<std::string> with_attachments;  // message_text with attachments
};

// Alone, a text is judged by length, then blankness, then control characters. Attachments make a
// blank text acceptable but lift neither of the other rules: a lone U+000B, which is white space
// and a control character, is blank when alone and a control character with attachments.
TEST(MessageText, RulesAndTheirOrder) {
    const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600, four bytes
    // Some literals are split before a letter such as `b` because a hex escape takes every hex
    // digit that follows it.
    const std::vector<Case> cases = {
        {"empty", "", kLength, std::nullopt},
        {"plain", "hello", std::nullopt, std::nullopt},
        {"spaces only", "   ", kBlank, std::nullopt},
        {"4000 ascii", repeat("a", 4000), std::nullopt, std::nullopt},
        {"4001 ascii", repeat("a", 4001), kLength, kLength},
        {"4000 four-byte characters", repeat(emoji, 4000), std::nullopt, std::nullopt},
        {"4001 four-byte characters", repeat(emoji, 4001), kLength, kLength},
        {"4000 two-byte characters", repeat("\xc3\xa9", 4000), std::nullopt, std::nullopt},
        {"4001 three-byte characters", repeat("\xe2\x82\xac", 4001), kLength, kLength},
        // Length is judged before control characters.
        {"4001 with a control character", repeat("a", 4000) + "\x1b", kLength, kLength},
        {"4000 spaces", repeat(" ", 4000), kBlank, std::nullopt},
        {"4001 spaces", repeat(" ", 4001), kLength, kAtMost},
        {"4001 ideographic spaces", repeat("\xe3\x80\x80", 4001), kLength, kAtMost},
        {"tab line feed carriage return", "a\tb\nc\r\nd", std::nullopt, std::nullopt},
        {"nul", std::string("a\0b", 3), kControl, kControl},
        {"escape", "a\x1b[31m", kControl, kControl},
        {"delete", "a\x7f", kControl, kControl},
        {"next line U+0085", "a\xc2\x85", kControl, kControl},
        {"U+009F", "a\xc2\x9f", kControl, kControl},
        {"U+0080", "\xc2\x80z", kControl, kControl},
        {"U+001F",
         "\x1f"
         "a",
         kControl, kControl},
        {"control after valid text", "hello world\x01", kControl, kControl},
        // Other categories are no control characters.
        {"U+00A0 inside",
         "a\xc2\xa0"
         "b",
         std::nullopt, std::nullopt},
        {"zero-width space", "\xe2\x80\x8b", std::nullopt, std::nullopt},
        {"soft hyphen", "\xc2\xad", std::nullopt, std::nullopt},
        {"byte order mark", "\xef\xbb\xbf", std::nullopt, std::nullopt},
        {"line separator inside",
         "a\xe2\x80\xa8"
         "b",
         std::nullopt, std::nullopt},
        {"private use", "\xee\x80\x80", std::nullopt, std::nullopt},
        {"U+00A1", "\xc2\xa1", std::nullopt, std::nullopt},
        // The blank test comes before the control test.
        {"only U+000B", "\x0b", kBlank, kControl},
        {"only U+000C", "\x0c", kBlank, kControl},
        {"only U+0085", "\xc2\x85", kBlank, kControl},
        {"letter then U+000B", "a\x0b", kControl, kControl},
        {"spaces around U+000B", " \x0b ", kBlank, kControl},
        // Blank by every White_Space character.
        {"ideographic space", "\xe3\x80\x80", kBlank, std::nullopt},
        {"no-break space", "\xc2\xa0", kBlank, std::nullopt},
        {"all white space",
         "\t\n\r \xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
         "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80\xc2\xa0",
         kBlank, std::nullopt},
        {"white space around a letter", " \xe3\x80\x80x\xc2\xa0 ", std::nullopt, std::nullopt},
        // Neighbours of the White_Space ranges are not blank.
        {"U+200B is not white space", " \xe2\x80\x8b ", std::nullopt, std::nullopt},
        {"U+1FFF is not white space", "\xe1\xbf\xbf", std::nullopt, std::nullopt},
        {"U+205E is not white space", "\xe2\x81\x9e", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(server_core::message_content(c.text)), c.alone);
        // Without attachments `message_text` must agree with `message_content`; one and ten
        // attachments must give the same answer as each other.
        EXPECT_EQ(refusal(server_core::message_text(c.text, 0)), c.alone);
        EXPECT_EQ(refusal(server_core::message_text(c.text, 1)), c.with_attachments);
        EXPECT_EQ(refusal(server_core::message_text(c.text, 10)), c.with_attachments);
    }
}

// The JSON is compared as a whole string, so the order of the keys counts as well. `to_string`
// gives the general message without the field error.
TEST(MessageText, RefusalIsWrittenAsTheServerWould) {
    auto r = server_core::message_content("   ");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        protocol::json::to_json(r.error()),
        R"({"code":40000,"message":"invalid request","errors":[{"field":"content","message":"must not be blank"}]})");
    EXPECT_EQ(protocol::to_string(r.error()), "invalid request");
}

// In the last input F0 announces four bytes, but 01 is no continuation. `protocol::text::decode`
// therefore takes F0, 9F and 98 as one replacement character each, and 01 is then seen as a
// control character.
TEST(MessageText, MalformedUtf8NeverReadsPastTheEnd) {
    // Not produced by the JSON readers, but the rules must stay memory-safe.
    const std::string inputs[] = {"\xf0",     "\xf0\x9f", "a\xe2\x82",       "\xc3",
                                  "\x80\x80", "\xff\xfe", "\xf0\x9f\x98\x01"};
    // No result is compared in this loop; the calls only have to return without reading outside
    // the string.
    for (const auto& s : inputs) {
        (void)server_core::message_content(s);
        (void)server_core::message_text(s, 1);
    }
    // A truncated sequence hides no control character behind it.
    EXPECT_EQ(refusal(server_core::message_content("\xf0\x9f\x98\x01")), kControl);
}

}  // namespace
