// open_link's rule against the link table whose expected values come from Node's URL
// (links.mjs keeps the table and Node in agreement), and no program started on refusal.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "commands/router.hpp"
#include "commands/shell.hpp"
#include "support.hpp"

namespace kestro_desktop::commands::shell {
namespace {

// Tests links and notifications at two levels. Plain helpers such as web_link, escape_markup and
// cut_text are compared with expected strings, while whole commands run through a Router built on
// a Harness. The command tests share one path: a Call goes to the router, the reply callback fills
// a promise, and the test waits on its future before it reads the actions the desktop recorded.
struct Row {
    std::string input;
    std::optional<std::string> href;
    std::optional<std::string> error;
};

std::vector<Row> load_table() {
    // A file that cannot be opened gives an empty text here and no exception; noticing it is left
    // to the checks on the parse and the row count.
    std::ifstream in(std::string(KESTRO_SHELL_TEST_DATA) + "/links.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto tree = protocol::json::parse_tree(text);
    // EXPECT, because a fatal ASSERT returns without a value and does not compile in a function
    // that returns one; hence the explicit return below.
    EXPECT_TRUE(tree.has_value());
    std::vector<Row> rows;
    if (!tree) return rows;
    for (const auto& item : tree->as_array()) {
        Row row;
        row.input = item.find("input")->as_string();
        if (const auto* h = item.find("href")) row.href = h->as_string();
        if (const auto* e = item.find("error")) row.error = e->as_string();
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(OpenLink, AgreesWithNodesUrl) {
    const auto rows = load_table();
    // An empty or shortened table would let the loop pass with little or nothing compared.
    ASSERT_GT(rows.size(), 20u);
    for (const auto& row : rows) {
        const auto got = web_link(row.input);
        // The prefix keeps a link and an error with equal text apart, and a mismatch prints both
        // sides in full.
        const std::string outcome = got ? "href " + *got : "error " + got.error();
        const std::string want = row.href ? "href " + *row.href : "error " + *row.error;
        EXPECT_EQ(outcome, want) << row.input;
    }
}

TEST(OpenLink, StartsNothingOnRefusal) {
    testing::Harness h;
    Router router(h.app, all_commands());
    for (const auto& row : load_table()) {
        // One promise per row, as a promise can be set only once. The callback holds it by
        // reference, so the wait below must end before this scope does.
        std::promise<Reply> done;
        Call call;
        call.command = "open_link";
        call.payload = protocol::json::to_json(protocol::json::Value(
            protocol::json::Value::Object{{"url", protocol::json::Value(row.input)}}));
        ASSERT_TRUE(router.handle(call, [&](Reply r) { done.set_value(std::move(r)); }));
        const Reply reply = done.get_future().get();
        EXPECT_EQ(reply.kind, row.href ? Reply::Kind::Ok : Reply::Kind::Error) << row.input;
    }
    // One harness served every row, so the whole list is compared: rows with href, error, href
    // must leave exactly two entries, in table order.
    std::vector<std::string> expected;
    for (const auto& row : load_table())
        if (row.href) expected.push_back("open " + *row.href);
    EXPECT_EQ(h.desktop.actions_seen(), expected);
}

TEST(Notification, MarkupShowsAsText) {
    // An ampersand that already begins an entity is escaped again, so the text shows as it was
    // typed.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"Tom & \"Jerry\" 'x'", "Tom &amp; &quot;Jerry&quot; &#39;x&#39;"},
        {"&amp;", "&amp;amp;"},
        {"", ""},
        {"ğüş <img src=x>", "ğüş &lt;img src=x&gt;"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(escape_markup(in), out) << in;
}

TEST(Notification, CommandPassesTitleAndBodyOnce) {
    testing::Harness h;
    Router router(h.app, all_commands());
    std::promise<Reply> done;
    Call call;
    call.command = "notify";
    call.payload = R"({"title":"<i>Ali</i>","body":""})";
    ASSERT_TRUE(router.handle(call, [&](Reply r) { done.set_value(std::move(r)); }));
    EXPECT_EQ(done.get_future().get(), Reply::null());
    // The desktop escapes on its way to the notification service; the command hands the text on.
    EXPECT_EQ(h.desktop.actions_seen(), std::vector<std::string>{"notify <i>Ali</i>|"});
}

// A NUL would cut the text where the notification service reads it: such a text is refused and
// nothing is shown. Over-long texts are cut at a character, never inside one.
TEST(Notification, RefusesANulAndBoundsItsTexts) {
    struct Case {
        std::string payload;
        std::string reply;  // empty: null
        std::string shown;  // what reaches the desktop, empty: nothing
    };
    const std::string long_title(300, 'a');
    std::string long_body;
    // 1100 characters make 2200 bytes; the expected body keeps 2048 of them, 1024 whole
    // characters, and then the ellipsis.
    for (int i = 0; i < 1100; ++i) long_body += "\xc4\x9f";  // ğ, two bytes each
    // The NUL is a JSON escape inside a raw string, so it appears only once the payload is parsed.
    // A title of exactly 256 characters stays whole; one of 300 keeps 256 with the ellipsis added
    // on top.
    const Case cases[] = {
        {R"({"title":"a\u0000b","body":""})",
         R"({"code":40000,"message":"invalid request","errors":[{"field":"title","message":"must not contain a NUL character"}]})",
         ""},
        {R"({"title":"a","body":"x\u0000"})",
         R"({"code":40000,"message":"invalid request","errors":[{"field":"body","message":"must not contain a NUL character"}]})",
         ""},
        {R"({"title":")" + long_title + R"(","body":")" + long_body + R"("})", "",
         "notify " + std::string(256, 'a') + "\u2026|" + long_body.substr(0, 2048) + "\u2026"},
        {R"({"title":")" + std::string(256, 'a') + R"(","body":"b"})", "",
         "notify " + std::string(256, 'a') + "|b"},
    };
    for (const auto& c : cases) {
        // A fresh harness for each case, or the check that nothing was shown would see an earlier
        // case's notification.
        testing::Harness h;
        Router router(h.app, all_commands());
        std::promise<Reply> done;
        Call call;
        call.command = "notify";
        call.payload = c.payload;
        ASSERT_TRUE(router.handle(call, [&](Reply r) { done.set_value(std::move(r)); }));
        const Reply reply = done.get_future().get();
        if (c.reply.empty()) {
            EXPECT_EQ(reply, Reply::null());
            EXPECT_EQ(h.desktop.actions_seen(), std::vector<std::string>{c.shown});
        } else {
            EXPECT_EQ(reply.body, c.reply);
            EXPECT_TRUE(h.desktop.actions_seen().empty());
        }
    }
}

TEST(Notification, CutTextCountsCharactersNotBytes) {
    EXPECT_EQ(cut_text("abc", 3), "abc");
    EXPECT_EQ(cut_text("abcd", 3), "abc\u2026");
    // Three characters of two bytes each: a limit of 2 keeps the first four bytes.
    EXPECT_EQ(cut_text("\xc4\x9f\xc3\xbc\xc5\x9f", 2), "\xc4\x9f\xc3\xbc\u2026");
    EXPECT_EQ(cut_text("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80\u2026");
    // Nothing is cut from an empty text, so even a limit of 0 adds no ellipsis.
    EXPECT_EQ(cut_text("", 0), "");
}

}  // namespace
}  // namespace kestro_desktop::commands::shell
