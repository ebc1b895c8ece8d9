/*
 * Checks how a ClientError is presented: its numeric code, its display text, its debug form and
 * the JSON object written for it. One table of cases feeds the first two tests. The first compares
 * code and texts with literals, and the second reuses the rows that are not server errors to check
 * that they serialize as a bare code and message. Errors wrapping an ApiError are recognised by a
 * non-null api(), and a table of their own pins their JSON, which may carry further keys. The last
 * test checks that a copy survives a change to its original.
 */
#include "client_core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using client_core::ClientError;
using protocol::ApiError;
namespace json = protocol::json;

struct Case {
    ClientError error;
    std::uint32_t code;
    // Expected from both to_string and fmt, which have to agree.
    std::string text;
    std::string debug;
};

// Every kind once: code, Display text and debug form. The codes follow the declaration order, so
// a reordered alternative shows up here.
std::vector<Case> cases() {
    // The storage row contains quotes: the display text passes them through, the debug form
    // escapes them. The last two rows wrap an ApiError, so their codes are the server error's own:
    // 40400 for NotFound, and for Unknown whatever it was given, here 50200.
    return {
        {ClientError::network("connection reset"), 10001, "network error: connection reset",
         R"(Network("connection reset"))"},
        {ClientError::Timeout{}, 10002, "request timed out", "Timeout"},
        {ClientError::NotSignedIn{}, 10003, "not signed in", "NotSignedIn"},
        {ClientError::invalid_server_url("no host"), 10004, "invalid server URL: no host",
         R"(InvalidServerUrl("no host"))"},
        {ClientError::protocol("expected `,` at line 1 column 9"), 10005,
         "unexpected server response: expected `,` at line 1 column 9",
         R"(Protocol("expected `,` at line 1 column 9"))"},
        {ClientError::storage("disk \"full\""), 10006, "storage: disk \"full\"",
         R"(Storage("disk \"full\""))"},
        {ClientError::voice("room closed"), 10007, "voice: room closed", R"(Voice("room closed"))"},
        {ClientError::audio("no device"), 10008, "audio: no device", R"(Audio("no device"))"},
        {ClientError::SignedOut{}, 10009, "signed out", "SignedOut"},
        {ClientError::gateway_closed(4001), 10010, "gateway closed the connection (code 4001)",
         "GatewayClosed(4001)"},
        {ClientError::NotInVoice{}, 10011, "not in voice", "NotInVoice"},
        {ClientError::too_large("past 10 GiB"), 10012, "too large to download: past 10 GiB",
         R"(TooLarge("past 10 GiB"))"},
        {ClientError::no_space("the file needs 2 GiB"), 10013,
         "not enough disk space: the file needs 2 GiB", R"(NoSpace("the file needs 2 GiB"))"},
        {ApiError(ApiError::NotFound{}), 40400, "not found", "Api(NotFound)"},
        {ApiError(ApiError::Unknown{50200, "Bad Gateway"}), 50200, "Bad Gateway (code 50200)",
         R"(Api(Unknown { message: "Bad Gateway", code: 50200 }))"},
    };
}

TEST(ClientError, CodesTextsAndDebugFormsOfEveryKind) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(client_core::to_string(c.error), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(client_core::debug_string(c.error), c.debug);
    }
}

TEST(ClientError, ClientSideKindsWriteExactlyCodeAndMessage) {
    for (const auto& c : cases()) {
        // Server errors may differ from a plain code and text pair: the Unknown row has the text
        // "Bad Gateway (code 50200)" but writes the message "Bad Gateway".
        if (c.error.api()) continue;
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::to_json(c.error), json::to_json(client_core::ErrorInfo{c.code, c.text}));
    }
    // The loop compares one serializer with another; these literals fix the key names and their
    // order.
    EXPECT_EQ(json::to_json(ClientError(ClientError::Timeout{})),
              R"({"code":10002,"message":"request timed out"})");
    EXPECT_EQ(json::to_json(ClientError::invalid_server_url("no host")),
              R"({"code":10004,"message":"invalid server URL: no host"})");
}

TEST(ClientError, ServerErrorsPassThroughWithOnlyTheKeysTheyCarry) {
    struct ApiCase {
        ApiError error;
        std::string json;
    };
    // Validation comes with and without field errors, because an empty list leaves the errors key
    // out instead of writing an empty array.
    const std::vector<ApiCase> api_cases = {
        {ApiError(ApiError::RateLimited{1500}),
         R"({"code":42900,"message":"rate limited, retry after 1500 ms","retryAfterMs":1500})"},
        {ApiError(ApiError::Validation{}), R"({"code":40000,"message":"invalid request"})"},
        {ApiError(ApiError::Validation{
             {{"content", "must not be blank"}, {"attachmentIds", "too many attachments"}}}),
         R"({"code":40000,"message":"invalid request","errors":[)"
         R"({"field":"content","message":"must not be blank"},)"
         R"({"field":"attachmentIds","message":"too many attachments"}]})"},
        {ApiError(ApiError::PlanLimitReached{entitlements::LimitKey::MaxBots}),
         R"({"code":40301,"message":"plan limit reached: max_bots","key":"max_bots"})"},
        // The page gets the server's message alone, without the code suffix of the text.
        {ApiError(ApiError::Unknown{50200, "Bad Gateway"}),
         R"({"code":50200,"message":"Bad Gateway"})"},
        {ApiError(ApiError::Unauthorized{}), R"({"code":40100,"message":"unauthorized"})"},
    };
    for (const auto& c : api_cases) {
        SCOPED_TRACE(c.json);
        ClientError error(c.error);
        // Has to end the test on null, since the next check dereferences the pointer.
        ASSERT_NE(error.api(), nullptr);
        EXPECT_EQ(*error.api(), c.error);
        EXPECT_EQ(error.code(), c.error.code());
        EXPECT_EQ(json::to_json(error), c.json);
    }
}

TEST(ClientError, CopiesAreIndependentAndEqual) {
    ClientError original(ApiError::validation("content", "control characters"));
    ClientError copy = original;
    EXPECT_EQ(copy, original);
    // Gives the original another kind altogether; if the two shared their validation details, the
    // copy would no longer write its field error.
    original = ClientError::SignedOut{};
    EXPECT_EQ(json::to_json(copy), R"({"code":40000,"message":"invalid request","errors":[)"
                                   R"({"field":"content","message":"control characters"}]})");
}

}  // namespace
