// The API error model: kinds, texts, both conversions, the readers.
#include <gtest/gtest.h>

#include "protocol/error.hpp"
#include "test_support.hpp"

namespace protocol {
namespace {

using entitlements::LimitKey;
using testing::Path;

// One error value with the three forms expected of it: numeric code, display text and JSON. The
// JSON is also parsed back, so it has to match byte for byte and still lead to the same error.
struct KindCase {
    ApiError error;
    // Codes use the full unsigned 32-bit range: 4294967295 is a valid row here, while the readers
    // refuse 4294967296.
    std::uint32_t code;
    // Equals the JSON message for the fixed kinds. Unknown differs: its display text appends the
    // code, as in "Bad Gateway (code 50200)", while its JSON message stays "Bad Gateway".
    std::string display;
    std::string json;  // as written toward the page
};

// Pushes each row through every output route and then back through a reader. A new row must
// therefore hold an error that survives reading: Unknown with 40301 does, because no key is
// written for it, but Unknown with 40400 would come back as NotFound.
TEST(ApiErrorTest, EveryKindHasItsCodeTextAndBody) {
    // Optional keys appear only where the kind fills them: Validation without field errors writes
    // no "errors" key, the plan limit adds "key", and the rate limit adds "retryAfterMs". The
    // largest 64-bit delay is written as a plain JSON number, so it must not pass through a
    // floating-point type.
    const std::vector<KindCase> cases = {
        {ApiError::Validation{}, 40000, "invalid request",
         R"({"code":40000,"message":"invalid request"})"},
        {ApiError::Validation{{{"content", "must not be blank"}, {"url", "not a link"}}}, 40000,
         "invalid request",
         R"({"code":40000,"message":"invalid request","errors":[{"field":"content","message":"must not be blank"},{"field":"url","message":"not a link"}]})"},
        {ApiError::Unauthorized{}, 40100, "unauthorized",
         R"({"code":40100,"message":"unauthorized"})"},
        {ApiError::Forbidden{}, 40300, "missing permissions",
         R"({"code":40300,"message":"missing permissions"})"},
        {ApiError::PlanLimitReached{LimitKey::MaxBots}, 40301, "plan limit reached: max_bots",
         R"({"code":40301,"message":"plan limit reached: max_bots","key":"max_bots"})"},
        {ApiError::PlanLimitReached{LimitKey::AuditLogRetentionDays}, 40301,
         "plan limit reached: audit_log_retention_days",
         R"({"code":40301,"message":"plan limit reached: audit_log_retention_days","key":"audit_log_retention_days"})"},
        {ApiError::NotFound{}, 40400, "not found", R"({"code":40400,"message":"not found"})"},
        {ApiError::RateLimited{1500}, 42900, "rate limited, retry after 1500 ms",
         R"({"code":42900,"message":"rate limited, retry after 1500 ms","retryAfterMs":1500})"},
        {ApiError::RateLimited{18446744073709551615ULL}, 42900,
         "rate limited, retry after 18446744073709551615 ms",
         R"({"code":42900,"message":"rate limited, retry after 18446744073709551615 ms","retryAfterMs":18446744073709551615})"},
        {ApiError::Internal{}, 50000, "internal server error",
         R"({"code":50000,"message":"internal server error"})"},
        {ApiError::Unknown{50200, "Bad Gateway"}, 50200, "Bad Gateway (code 50200)",
         R"({"code":50200,"message":"Bad Gateway"})"},
        // A known code kept as Unknown shows the server's text, not the fixed one.
        {ApiError::Unknown{40301, "over quota"}, 40301, "over quota (code 40301)",
         R"({"code":40301,"message":"over quota"})"},
        // Built in full from empty parts.
        {ApiError::Unknown{40301, ""}, 40301, " (code 40301)", R"({"code":40301,"message":""})"},
        {ApiError::Unknown{4294967295u, "x\"y"}, 4294967295u, "x\"y (code 4294967295)",
         R"({"code":4294967295,"message":"x\"y"})"},
    };
    for (const auto& c : cases) {
        // The rows share the same assertions, so the trace is what tells which row failed.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(to_string(c.error), c.display);
        // The fmt formatter and to_string are separate entry points and must give the same text.
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(json::to_json(c.error), c.json);
        // Writing the error directly and writing the body it converts to must agree, otherwise the
        // two conversions have drifted apart.
        EXPECT_EQ(json::to_json(c.error.to_body()), c.json);
        // The row is const and its error is compared again below, so the rvalue conversion works
        // on a copy that may be left emptied.
        ApiError moved = c.error;
        EXPECT_EQ(json::to_json(std::move(moved).to_body()), c.json);
        // The tree form holds the same keys and values.
        EXPECT_EQ(json::to_value(c.error), *json::parse_tree(c.json));
        // What the client writes, it reads back to the same error.
        auto back = ApiError::from_text(c.json);
        // An ASSERT rather than an EXPECT, because the next line dereferences the result. A
        // failure here ends the whole test, including the rows not yet run.
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, c.error);
    }
}

// The field name is passed as an lvalue and the reason as an rvalue, so both ways of handing over
// a string are exercised. Changing the caller's string afterwards shows whether the error still
// refers to it.
TEST(ApiErrorTest, ValidationHoldsOneOwnedFieldError) {
    std::string field = "url";
    std::string reason = "not a link";
    ApiError e = ApiError::validation(field, std::move(reason));
    field[0] = 'X';  // the error keeps its own copy
    // Checked with ASSERT because the pointer from get_if is dereferenced right after.
    ASSERT_TRUE(e.is<ApiError::Validation>());
    EXPECT_EQ(e.get_if<ApiError::Validation>()->errors,
              (std::vector<FieldError>{{"url", "not a link"}}));
    EXPECT_EQ(e.code(), 40000u);
    // The reason does not reach the display text; it shows up only inside the "errors" array of
    // the JSON.
    EXPECT_EQ(to_string(e), "invalid request");
    EXPECT_EQ(
        json::to_json(e),
        R"({"code":40000,"message":"invalid request","errors":[{"field":"url","message":"not a link"}]})");
}

// A server body, the error it must become, and that error written out again. The last is often not
// the input: known kinds replace the server's message with their fixed text, so "gone" under 40400
// is written as "not found".
struct BodyCase {
    std::string input;
    ApiError expected;
    std::string written;
};

// Body to kind: decided on the code; the other keys count only where the kind needs them.
TEST(ApiErrorTest, ServerBodiesBecomeKinds) {
    // Limit names match exactly: other case or a space at either end gives Unknown. A null
    // "retryAfterMs" counts as absent and gives Unknown, while 0 is a real value and gives
    // RateLimited{0}. In the array form the positions are code, message, retryAfterMs, key,
    // errors, so reaching a later one takes a null for each one skipped, as in
    // [40301,"x",null,"max_members"]. Keys the kind has no use for are dropped and do not come
    // back in the written form.
    const std::vector<BodyCase> cases = {
        {R"({"code":40301,"message":"x","key":"max_bots"})",
         ApiError::PlanLimitReached{LimitKey::MaxBots},
         R"({"code":40301,"message":"plan limit reached: max_bots","key":"max_bots"})"},
        {R"({"code":40301,"message":"m","key":"vanity_invite","retryAfterMs":5,"errors":[{"field":"a","message":"b"}]})",
         ApiError::PlanLimitReached{LimitKey::VanityInvite},
         R"({"code":40301,"message":"plan limit reached: vanity_invite","key":"vanity_invite"})"},
        // 40301 without a usable limit name is Unknown with the server's message.
        {R"({"code":40301,"message":"limit"})", ApiError::Unknown{40301, "limit"},
         R"({"code":40301,"message":"limit"})"},
        {R"({"code":40301,"message":"limit","key":null})", ApiError::Unknown{40301, "limit"},
         R"({"code":40301,"message":"limit"})"},
        {R"({"code":40301,"message":"limit","key":"max_widgets"})",
         ApiError::Unknown{40301, "limit"}, R"({"code":40301,"message":"limit"})"},
        {R"({"code":40301,"message":"limit","key":"MAX_BOTS"})", ApiError::Unknown{40301, "limit"},
         R"({"code":40301,"message":"limit"})"},
        {R"({"code":40301,"message":"limit","key":" max_bots"})", ApiError::Unknown{40301, "limit"},
         R"({"code":40301,"message":"limit"})"},
        {R"({"code":40301,"message":"limit","key":"max_bots "})", ApiError::Unknown{40301, "limit"},
         R"({"code":40301,"message":"limit"})"},
        {R"({"code":40301,"message":"limit","key":""})", ApiError::Unknown{40301, "limit"},
         R"({"code":40301,"message":"limit"})"},
        {R"({"code":42900,"message":"slow","retryAfterMs":1500})", ApiError::RateLimited{1500},
         R"({"code":42900,"message":"rate limited, retry after 1500 ms","retryAfterMs":1500})"},
        {R"({"code":42900,"message":"slow","retryAfterMs":0})", ApiError::RateLimited{0},
         R"({"code":42900,"message":"rate limited, retry after 0 ms","retryAfterMs":0})"},
        {R"({"code":42900,"message":"slow","retryAfterMs":null})", ApiError::Unknown{42900, "slow"},
         R"({"code":42900,"message":"slow"})"},
        {R"({"code":42900,"message":"slow","key":"max_bots"})", ApiError::Unknown{42900, "slow"},
         R"({"code":42900,"message":"slow"})"},
        {R"({"code":40000,"message":"bad"})", ApiError::Validation{},
         R"({"code":40000,"message":"invalid request"})"},
        {R"({"code":40000,"message":"bad","errors":[{"field":"name","message":"too long","hint":1},["x","y"]]})",
         ApiError::Validation{{{"name", "too long"}, {"x", "y"}}},
         R"({"code":40000,"message":"invalid request","errors":[{"field":"name","message":"too long"},{"field":"x","message":"y"}]})"},
        {R"({"code":40300,"message":"no","retryAfterMs":10,"errors":[{"field":"a","message":"b"}]})",
         ApiError::Forbidden{}, R"({"code":40300,"message":"missing permissions"})"},
        {R"({"code":40100,"message":"who"})", ApiError::Unauthorized{},
         R"({"code":40100,"message":"unauthorized"})"},
        {R"({"code":40400,"message":"gone"})", ApiError::NotFound{},
         R"({"code":40400,"message":"not found"})"},
        {R"({"code":50000,"message":"boom"})", ApiError::Internal{},
         R"({"code":50000,"message":"internal server error"})"},
        {R"({"code":12345,"message":"odd","key":"max_bots","retryAfterMs":3,"errors":[]})",
         ApiError::Unknown{12345, "odd"}, R"({"code":12345,"message":"odd"})"},
        {R"({"code":0,"message":""})", ApiError::Unknown{0, ""}, R"({"code":0,"message":""})"},
        {R"({"code":4294967295,"message":"max"})", ApiError::Unknown{4294967295u, "max"},
         R"({"code":4294967295,"message":"max"})"},
        // Array form: code and message, then the optional three.
        {R"([40400,"gone"])", ApiError::NotFound{}, R"({"code":40400,"message":"not found"})"},
        {R"([42900,"slow",250])", ApiError::RateLimited{250},
         R"({"code":42900,"message":"rate limited, retry after 250 ms","retryAfterMs":250})"},
        {R"([40301,"x",null,"max_members"])", ApiError::PlanLimitReached{LimitKey::MaxMembers},
         R"({"code":40301,"message":"plan limit reached: max_members","key":"max_members"})"},
        {R"([40000,"x",null,null,[["f","m"]]])", ApiError::Validation{{{"f", "m"}}},
         R"({"code":40000,"message":"invalid request","errors":[{"field":"f","message":"m"}]})"},
        // Trailing whitespace is allowed.
        {"{\"code\":40400,\"message\":\"x\"}\n", ApiError::NotFound{},
         R"({"code":40400,"message":"not found"})"},
        {" \t\r\n{\"code\":40400,\"message\":\"x\"} \t\r\n", ApiError::NotFound{},
         R"({"code":40400,"message":"not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The braced list compiles only while both readers have the same signature. Valid bodies
        // must give the same result through either one.
        for (auto read : {&ApiError::from_bytes, &ApiError::from_text}) {
            auto e = read(c.input);
            ASSERT_TRUE(e.has_value()) << e.error().text();
            EXPECT_EQ(*e, c.expected);
            EXPECT_EQ(json::to_json(*e), c.written);
        }
        // The same inputs go through the two other decoding paths, so the choice of kind cannot
        // depend on how the JSON was delivered. The helper returns text: "ok " and the rewritten
        // JSON on success.
        for (Path p : {Path::Tree, Path::Buffered}) {
            EXPECT_EQ(testing::decode<ApiError>(c.input, p), "ok " + c.written) << path_name(p);
        }
    }
}

// A body that must be refused and the complete message, position included. Changing even one
// character of the input can shift the expected column.
struct FailCase {
    std::string input;
    std::string error;
};

// Covers required keys, duplicates, number ranges, wrong types, short arrays, trailing data and
// input that is not JSON. Both readers must report the same message and position.
TEST(ApiErrorTest, ReadersRefuseMalformedBodies) {
    // Columns count from 1 and mostly name the last byte read. A missing key is noticed at the
    // closing brace, column 15 for {"message":"x"}, and a bad number at its last digit, column 10
    // for -1. A map in place of "errors" is refused before its brace is consumed, so that column
    // is 33, while null is read first and gives 37. Types are checked even when the code has no
    // use for the key: code 1 with "key":5 still fails. Null is refused for "errors", though "key"
    // and "retryAfterMs" accept it.
    const std::vector<FailCase> cases = {
        {R"({"message":"x"})", "missing field `code` at line 1 column 15"},
        {R"({"code":40400})", "missing field `message` at line 1 column 14"},
        {R"({})", "missing field `code` at line 1 column 2"},
        {R"({"code":1,"code":2,"message":"x"})", "duplicate field `code` at line 1 column 16"},
        {R"({"code":-1,"message":"x"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {R"({"code":4294967296,"message":"x"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        {R"({"code":1.5,"message":"x"})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
        {R"({"code":"40400","message":"x"})",
         R"(invalid type: string "40400", expected u32 at line 1 column 15)"},
        {R"({"code":1,"message":7})",
         "invalid type: integer `7`, expected a string at line 1 column 21"},
        {R"({"code":1,"message":"x","key":5})",
         "invalid type: integer `5`, expected a string at line 1 column 31"},
        {R"({"code":1,"message":"x","retryAfterMs":-5})",
         "invalid value: integer `-5`, expected u64 at line 1 column 41"},
        {R"({"code":1,"message":"x","errors":null})",
         "invalid type: null, expected a sequence at line 1 column 37"},
        {R"({"code":1,"message":"x","errors":{}})",
         "invalid type: map, expected a sequence at line 1 column 33"},
        {R"({"code":1,"message":"x","errors":[{"field":"a"}]})",
         "missing field `message` at line 1 column 47"},
        {R"({"code":1,"message":"x","errors":[{"message":"a"}]})",
         "missing field `field` at line 1 column 49"},
        {R"({"code":1,"message":"x","errors":["a"]})",
         R"(invalid type: string "a", expected struct FieldError at line 1 column 37)"},
        {R"({"code":1,"message":"x","errors":[["a"]]})",
         "invalid length 1, expected struct FieldError with 2 elements at line 1 column 39"},
        {R"("error")",
         R"(invalid type: string "error", expected struct ErrorBody at line 1 column 7)"},
        {R"(null)", "invalid type: null, expected struct ErrorBody at line 1 column 4"},
        {R"([40400])",
         "invalid length 1, expected struct ErrorBody with 5 elements at line 1 column 7"},
        {R"([])", "invalid length 0, expected struct ErrorBody with 5 elements at line 1 column 2"},
        {R"({"code":40400,"message":"x"}})", "trailing characters at line 1 column 29"},
        {R"({"code":40400,"message":"x"} x)", "trailing characters at line 1 column 30"},
        {"<html>Bad Gateway</html>", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        for (auto read : {&ApiError::from_bytes, &ApiError::from_text}) {
            auto e = read(c.input);
            // Stops before error() is asked of a result that holds a value.
            ASSERT_FALSE(e.has_value());
            EXPECT_EQ(e.error().text(), c.error);
        }
    }
}

// The body has five positions, and a sixth element is refused rather than ignored, unlike an
// unknown key in the object form.
TEST(ApiErrorTest, ArrayFormRefusesExtraElements) {
    for (auto read : {&ApiError::from_bytes, &ApiError::from_text}) {
        auto e = read(R"([40400,"x",null,null,[],1])");
        ASSERT_FALSE(e.has_value());
        // Column 25 is the extra element itself, the 1 after the empty "errors" array. The message
        // is the one used for data after a finished body, although the bracket is still open here.
        EXPECT_EQ(e.error().text(), "trailing characters at line 1 column 25");
    }
}

TEST(ApiErrorTest, ByteReaderRequiresUtf8) {
    // An ordinary literal instead of a raw one: in a raw string \xff would be four plain
    // characters, not the single byte 0xFF, which never occurs in UTF-8.
    const std::string body = "{\"code\":1,\"message\":\"\xff\"}";
    auto bytes = ApiError::from_bytes(body);
    ASSERT_FALSE(bytes.has_value());
    // The bad byte sits at column 22, but the error names 23, the closing quote, so the string is
    // read to its end before its bytes are reported.
    EXPECT_EQ(bytes.error().text(), "invalid unicode code point at line 1 column 23");
}

// An HTTP status and body as received, with the error they must produce together.
struct ReplyCase {
    std::uint16_t status;
    std::string body;
    ApiError expected;
};

// A non-2xx reply: the body when it is an error body, else the status.
TEST(ApiErrorTest, RepliesWithoutAnErrorBodyUseTheStatus) {
    // The fallback code is the status times 100, so 502 gives 50200, and the message is the reason
    // phrase, or "error" for a status without one, such as 599. It stays Unknown even when the
    // code belongs to a known kind: a 404 with an HTML page gives Unknown with 40400, not
    // NotFound. A body that is almost right counts as none: {"code":50000} lacks its message, and
    // an extra closing brace spoils an otherwise good one.
    const std::vector<ReplyCase> cases = {
        {502, "<html><body>Bad Gateway</body></html>", ApiError::Unknown{50200, "Bad Gateway"}},
        {404, "<h1>not here</h1>", ApiError::Unknown{40400, "Not Found"}},
        {401, "", ApiError::Unknown{40100, "Unauthorized"}},
        {503, "Service Unavailable", ApiError::Unknown{50300, "Service Unavailable"}},
        {429, R"({"error":"slow down"})", ApiError::Unknown{42900, "Too Many Requests"}},
        {500, R"({"code":50000})", ApiError::Unknown{50000, "Internal Server Error"}},
        {400, R"({"code":40000,"message":"x"}})", ApiError::Unknown{40000, "Bad Request"}},
        {599, "oops", ApiError::Unknown{59900, "error"}},
        {499, "", ApiError::Unknown{49900, "error"}},
        {999, "", ApiError::Unknown{99900, "error"}},
        // An error body wins whatever the status says.
        {502, R"({"code":40400,"message":"nope"})", ApiError::NotFound{}},
        {400, "{\"code\":40301,\"message\":\"x\",\"key\":\"max_bots\"}\r\n",
         ApiError::PlanLimitReached{LimitKey::MaxBots}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ApiError::from_reply(c.status, c.body), c.expected);
    }
    // from_status gives the same result as from_reply does for a body it cannot use.
    EXPECT_EQ(json::to_json(ApiError::from_status(502)),
              R"({"code":50200,"message":"Bad Gateway"})");
    EXPECT_EQ(to_string(ApiError::from_status(502)), "Bad Gateway (code 50200)");
}

// Code that asks whether the session was refused must use is_unauthorized() and not test for the
// Unauthorized kind, because a 401 without a readable body arrives as Unknown with code 40100.
TEST(ApiErrorTest, SessionChecksCompareTheCode) {
    EXPECT_TRUE(ApiError(ApiError::Unauthorized{}).is_unauthorized());
    // The HTML body is unusable, so the code comes from the status: 401 times 100 is 40100.
    EXPECT_TRUE(ApiError::from_reply(401, "<html></html>").is_unauthorized());
    EXPECT_TRUE(ApiError(ApiError::Unknown{40100, "x"}).is_unauthorized());
    EXPECT_FALSE(ApiError(ApiError::Forbidden{}).is_unauthorized());
    // The same fallback gives 40300 here, which must not count as a lost session.
    EXPECT_FALSE(ApiError::from_reply(403, "").is_unauthorized());
}

// These paths differ from the text readers in two ways. With "code" given twice the tree keeps the
// later one, so 40300 wins over 1 where the text readers report a duplicate field. Their errors
// also carry no line and column.
TEST(ApiErrorTest, ReadsOnTheTreeAndBufferedPaths) {
    // A tree holds each key once; duplicates are no error there.
    EXPECT_EQ(testing::decode<ApiError>(R"({"code":1,"code":40300,"message":"x"})", Path::Tree),
              R"(ok {"code":40300,"message":"missing permissions"})");
    // The text readers give this same message followed by a position.
    EXPECT_EQ(testing::decode<ApiError>(R"({"code":1,"message":"x","errors":null})", Path::Tree),
              "error: invalid type: null, expected a sequence");
    EXPECT_EQ(testing::decode<ApiError>(R"({"message":"x"})", Path::Buffered),
              "error: missing field `code`");
    // Keys may come in any order and an unknown one is skipped along with its whole value, here an
    // array. The output follows the fixed order, field before message.
    EXPECT_EQ(testing::decode<FieldError>(R"({"message":"m","field":"f","x":[1]})", Path::Buffered),
              R"(ok {"field":"f","message":"m"})");
}

// A status without a phrase gives an empty string, not a placeholder; the "error" text seen in
// replies such as 599 is not part of this lookup. Success statuses are covered too, as 200 shows.
TEST(ReasonPhraseTest, KnownAndUnknownStatuses) {
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(reason_phrase(502), "Bad Gateway");
    // The three misses lie below the valid statuses, in a gap among the 2xx ones, and just past
    // the 5xx range.
    EXPECT_EQ(reason_phrase(0), "");
    EXPECT_EQ(reason_phrase(299), "");
    EXPECT_EQ(reason_phrase(600), "");
}

}  // namespace
}  // namespace protocol
