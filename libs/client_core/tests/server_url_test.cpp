// Server address normalisation against the shared table of cases (also checked against Node's
// URL by url_check.mjs).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client_core/server_url.hpp"
#include "protocol/json/json.hpp"

namespace {

// One row of the table. A row has either the normalised address or the reason for refusal, which
// the test checks before using it.
struct UrlCase {
    std::string input;
    std::optional<std::string> output;
    std::optional<std::string> error;
};

}  // namespace

// Tells the JSON reader which keys fill which members; a row may leave out the two Defaulted ones.
// The specialisation belongs to protocol::json, so the unnamed namespace is closed before it, and
// it has to stand before load_cases() uses the reader.
template <>
struct protocol::json::Record<UrlCase> {
    static constexpr std::string_view name = "UrlCase";
    static constexpr auto fields = std::tuple{
        field("input", &UrlCase::input),
        field("output", &UrlCase::output, In::Defaulted),
        field("error", &UrlCase::error, In::Defaulted),
    };
};

namespace client_core {
namespace {

// A file that cannot be opened leaves the text empty, which fails as JSON. A failure is recorded
// and an empty list returned, so the caller has to refuse an empty list.
std::vector<UrlCase> load_cases() {
    const auto path = std::filesystem::path(KESTRO_CORE_TEST_DATA) / "url_cases.json";
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto cases = protocol::json::from_bytes<std::vector<UrlCase>>(text.str());
    if (!cases) ADD_FAILURE() << path << ": " << cases.error().text();
    return cases ? *cases : std::vector<UrlCase>{};
}

TEST(NormalizeServerUrlTest, AgreesWithTheTableOfCases) {
    const auto cases = load_cases();
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        // Comparing the two flags for inequality demands exactly one of them.
        ASSERT_NE(c.output.has_value(), c.error.has_value()) << "row " << c.input;
        const auto result = normalize_server_url(c.input);
        if (c.output) {
            ASSERT_TRUE(result.has_value())
                << "input " << c.input << ": " << to_string(result.error());
            EXPECT_EQ(*result, *c.output) << "input " << c.input;
        } else {
            ASSERT_FALSE(result.has_value()) << "input " << c.input << " gave " << *result;
            EXPECT_EQ(result.error(), ClientError::invalid_server_url(*c.error))
                << "input " << c.input << ": " << to_string(result.error());
        }
    }
}

TEST(NormalizeServerUrlTest, ShowsTheReasonAsAnInvalidServerUrl) {
    const auto result = normalize_server_url("ftp://x");
    ASSERT_FALSE(result.has_value());
    // The code belongs to the kind of error; the reason follows the fixed prefix.
    EXPECT_EQ(result.error().code(), 10004u);
    EXPECT_EQ(to_string(result.error()), "invalid server URL: unsupported scheme ftp");
}

}  // namespace
}  // namespace client_core
