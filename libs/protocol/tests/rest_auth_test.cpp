// Sign-in and registration bodies, and the session reply with its token.
#include <gtest/gtest.h>

#include "protocol/rest/auth.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::Path;

// Checks the JSON written for sign-in and registration, the reading of the session reply, and the
// debug texts of all three. Passwords and the token are wrapped in types that show their content
// in JSON or through expose(), but appear as a redaction mark when formatted. The tests hold both
// sides of that: the exact secret must reach the wire, and must be absent from debug output.
TEST(AuthRequestTest, WrittenForms) {
    EXPECT_EQ(json::to_json(LoginRequest{"ayse", Password("p")}),
              R"({"username":"ayse","password":"p"})");
    // A password goes out exactly as typed: escaped, never trimmed.
    EXPECT_EQ(json::to_json(LoginRequest{"a", Password(" q\"\\\x01\n ")}),
              R"({"username":"a","password":" q\"\\\u0001\n "})");

    struct Case {
        RegisterRequest request;
        std::string expected;
    };
    // The optional fields differ when unset: email and inviteCode lose their key, while
    // displayName is written as null. An empty email is still a value, so the third case keeps
    // "email":"".
    const std::vector<Case> cases = {
        {{"u", std::nullopt, Password("p"), std::nullopt, std::nullopt},
         R"({"username":"u","password":"p","displayName":null})"},
        {{"u", "e@x", Password("p"), std::nullopt, std::nullopt},
         R"({"username":"u","email":"e@x","password":"p","displayName":null})"},
        {{"u", "", Password("p"), std::nullopt, "INV"},
         R"({"username":"u","email":"","password":"p","displayName":null,"inviteCode":"INV"})"},
        {{"u", "e", Password("p"), "Ayşe", "c"},
         R"({"username":"u","email":"e","password":"p","displayName":"Ayşe","inviteCode":"c"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_json(c.request), c.expected);
}

const std::string kUser = R"({"id":"7","username":"ayse"})";
const std::string kUserOut =
    R"({"id":"7","username":"ayse","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})";

TEST(AuthResponseTest, ReadsTheReplyBytes) {
    const std::string out =
        R"(ok {"token":"tok","user":)" + kUserOut + R"(,"expiresAt":1700000000000})";
    // Key order is free and unknown keys are skipped, even nested ones. Names are case-sensitive:
    // "Token" counts as unknown, so `token` is reported missing at the closing brace, column 65. A
    // repeated key fails at the end of its second name, column 20, before its value is read.
    // expiresAt must be a number, not a string of digits.
    testing::expect_decodes<AuthResponse>({
        {R"({"token":"tok","user":)" + kUser + R"(,"expiresAt":1700000000000})", Path::Bytes, out},
        {R"({"expiresAt":1700000000000,"refresh":{"a":1},"user":)" + kUser + R"(,"token":"tok"})",
         Path::Bytes, out},
        {R"(["tok",)" + kUser + R"(,1700000000000])", Path::Bytes, out},
        {R"({"token":"tok","user":)" + kUser + "}", Path::Bytes,
         "error: missing field `expiresAt` at line 1 column 51"},
        {R"({"Token":"tok","user":)" + kUser + R"(,"expiresAt":1})", Path::Bytes,
         "error: missing field `token` at line 1 column 65"},
        {R"({"token":"tok","user":)" + kUser + R"(,"expiresAt":"1700000000000"})", Path::Bytes,
         "error: invalid type: string \"1700000000000\", expected u64 at line 1 column 78"},
        {R"({"token":null})", Path::Bytes,
         "error: invalid type: null, expected a string at line 1 column 13"},
        {R"({"token":"a","user":null})", Path::Bytes,
         "error: invalid type: null, expected struct User at line 1 column 24"},
        {R"({"token":"a","token":"b"})", Path::Bytes,
         "error: duplicate field `token` at line 1 column 20"},
        {R"(["tok",)" + kUser + "]", Path::Bytes,
         "error: invalid length 2, expected struct AuthResponse with 3 elements at line 1 column "
         "36"},
        {R"(["tok",)" + kUser + ",1,2]", Path::Bytes,
         "error: trailing characters at line 1 column 39"},
        {R"("tok")", Path::Bytes,
         "error: invalid type: string \"tok\", expected struct AuthResponse at line 1 column 5"},
    });
}

// The token is first compared through expose(), which proves it was read; without that, its
// absence from the debug text would show nothing.
TEST(AuthDebugTest, NoPasswordOrTokenInTheDebugTexts) {
    LoginRequest login{"ayse", Password("HUNTER2")};
    RegisterRequest reg{"ayse", "a@b.c", Password("HUNTER2"), std::nullopt, "INV"};
    auto reply = json::from_bytes<AuthResponse>(R"({"token":"SESSIONTOKEN","user":)" + kUser +
                                                R"(,"expiresAt":5})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->token.expose(), "SESSIONTOKEN");

    // Pairs a text with the secret it must not contain. Whole records and the bare wrapped fields
    // are both formatted, since each could leak on its own.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {debug_string(login), "HUNTER2"},
        {debug_string(reg), "HUNTER2"},
        {fmt::format("{}", login.password), "HUNTER2"},
        {debug_string(*reply), "SESSIONTOKEN"},
        {fmt::format("{}", reply->token), "SESSIONTOKEN"},
    };
    for (const auto& [text, secret] : texts) {
        // Both checks are needed: an empty text would pass the first, and a text with the mark
        // beside the secret would pass the second.
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    }
    // The rest of the record stays readable.
    EXPECT_NE(debug_string(reg).find("\"a@b.c\""), std::string::npos);
    // The name comes from the nested user, so this shows that redaction does not swallow the inner
    // record.
    EXPECT_NE(debug_string(*reply).find("ayse"), std::string::npos);
}

}  // namespace
}  // namespace protocol::rest
