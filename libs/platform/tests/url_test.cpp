// The parts of a parsed URL that the server address table (with the core's tests) does not show.
#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(UrlParseTest, KeepsQueryAndFragmentApartFromThePath) {
    const auto url = parse("https://h.example/a%2fb/c?x=a b'#f g`");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->path, (std::vector<std::string>{"a%2fb", "c"}));
    EXPECT_EQ(url->query, "x=a%20b%27");
    EXPECT_EQ(url->fragment, "f%20g%60");
    EXPECT_EQ(origin_and_path(*url), "https://h.example/a%2fb/c");
}

TEST(UrlParseTest, DropsTheDefaultPortOfEachSpecialScheme) {
    const struct {
        std::string_view input;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"ws://h:80", std::nullopt},  {"wss://h:443", std::nullopt}, {"ws://h:443", 443},
        {"ftp://h:21", std::nullopt}, {"http://h:443", 443},
    };
    for (const auto& c : cases) {
        const auto url = parse(c.input);
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->port, c.port) << c.input;
    }
}

TEST(UrlParseTest, ReadsOnlyTheSchemeOfANonSpecialUrl) {
    const auto url = parse("Mailto:someone@example.com");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "mailto");
    EXPECT_FALSE(url->special);
}

TEST(UrlParseTest, RefusesHostsThatNeedDomainMapping) {
    for (std::string_view input : {"https://b\xc3\xbc"
                                   "cher.example",
                                   "https://b%C3%BCcher.example"}) {
        const auto url = parse(input);
        ASSERT_FALSE(url.has_value()) << input;
        EXPECT_EQ(url.error(), "international domain names are not supported");
    }
}

// A name already in its ASCII form needs no mapping: its "xn--" labels are kept once they
// decode as Punycode to a name beyond ASCII.
TEST(UrlParseTest, TakesPunycodeLabelsThatDecode) {
    struct Case {
        std::string_view input;
        std::string_view host;  // empty: refused as invalid Punycode
    };
    const Case cases[] = {
        {"https://xn--n3h.example/", "xn--n3h.example"},             // a snowman
        {"https://xn--bcher-kva.example", "xn--bcher-kva.example"},  // bücher
        {"https://XN--BCHER-KVA.Example", "xn--bcher-kva.example"},  // case folds first
        {"https://chat.xn--fiqs8s", "chat.xn--fiqs8s"},              // a label at the end
        {"https://xn--80akhbyknj4f.xn--p1ai", "xn--80akhbyknj4f.xn--p1ai"},
        {"https://xn--.example", ""},             // nothing encoded
        {"https://xn--abc-.example", ""},         // decodes to ASCII only
        {"https://xn--ab!c.example", ""},         // not a Punycode digit
        {"https://xn--99999999999.example", ""},  // overflows
        {"https://xn--zzzzzzzz.example", ""},     // past U+10FFFF
        {"https://xn--a.example", ""},            // a C1 control
        {"https://xn--bcher-kv.example", ""},     // cut short inside a number
        {"https://ok.xn--n3h-.example", ""},      // a trailing delimiter in a later label
    };
    for (const auto& c : cases) {
        const auto url = parse(c.input);
        if (c.host.empty()) {
            ASSERT_FALSE(url.has_value()) << c.input;
            EXPECT_EQ(url.error(), "invalid punycode label") << c.input;
        } else {
            ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
            EXPECT_EQ(url->host, c.host) << c.input;
        }
    }
}

}  // namespace
}  // namespace platform::url
