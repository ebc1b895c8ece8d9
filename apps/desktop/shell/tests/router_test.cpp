// The command router and the shell's commands as the page reaches them: exact names, the
// argument texts, error objects and replies, and calls that do not wait for each other.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "builtins.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "commands/router.hpp"
#include "commands/shell.hpp"
#include "context.hpp"
#include "input/input.hpp"
#include "support.hpp"
#include "tray.hpp"

namespace kestro_desktop::commands {
namespace {

namespace asio = boost::asio;
using testing::Harness;
using testing::RecordingTray;

// Runs one call to its reply; a declined call gives nullopt.
std::optional<Reply> call(Router& router, std::string name, std::string payload, bool raw = false) {
    // The handler refers to this local promise, so the function must stay in its frame until the
    // reply is in. That is why get() goes on waiting after the ten second limit has been recorded
    // as a failure.
    std::promise<Reply> promise;
    auto reply = promise.get_future();
    Call c;
    c.command = std::move(name);
    c.payload = std::move(payload);
    c.raw = raw;
    // A declined call must not use its handler later: the promise it refers to is gone once
    // nullopt has been returned.
    if (!router.handle(std::move(c), [&promise](Reply r) { promise.set_value(std::move(r)); }))
        return std::nullopt;
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        ADD_FAILURE() << "no reply";
    return reply.get();
}

// The harness comes first because the router is built from its app, and members are destroyed in
// reverse order, so the router goes before it. The router exists before the tray and input are
// registered, so the commands have to find those when they run.
struct ShellCommands : ::testing::Test {
    Harness h;
    Router router{h.app, all_commands()};
    std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
    std::shared_ptr<Input> input =
        std::make_shared<Input>(*client_core::Client::create(client_core::testing::test_config(
                                    std::make_shared<client_core::testing::MemoryStorage>())),
                                nullptr);
    ShellCommands() {
        // Naming Tray explicitly registers the recorder under its base type; deduction would have
        // taken RecordingTray. The fixture keeps the concrete pointer, which lets a test read what
        // a command changed.
        h.state.manage<Tray>(tray);
        h.state.manage(input);
    }
};

// One good name is tried first, so the refusals that follow cannot come from a router that
// declines everything. They cover a trailing space, other letter case, a name one letter short, an
// empty name, and a window operation, which run_builtin answers instead of this table.
TEST_F(ShellCommands, NamesMatchExactly) {
    EXPECT_TRUE(call(router, "get_permissions", "{}").has_value());
    for (const char* name : {"get_permissions ", "Get_permissions", "GET_PERMISSIONS",
                             "get_permission", "", "plugin:window|close"}) {
        EXPECT_FALSE(call(router, name, "{}").has_value()) << name;
    }
    // The name goes into the text unchanged. Its own trailing space plus the one before "not
    // found" gives the two spaces expected here.
    EXPECT_EQ(not_found_text("get_snapshot "), "Command get_snapshot  not found");
}

// Bad arguments are answered with a plain text reply, not with the JSON error object used for
// failures inside a command. The exact wording is compared, so a change to the argument reader's
// messages shows up here.
TEST_F(ShellCommands, ArgumentTexts) {
    struct Case {
        const char* command;
        std::string payload;
        bool raw;
        std::string text;
    };
    // An absent key and a null value get different texts: {} reports a missing required key, while
    // "enabled":null reports a wrong type. In the notify row with body 7 the title is valid, so
    // the complaint must name body. The last row sends two raw bytes, which are refused for being
    // bytes before any key is looked up.
    const Case cases[] = {
        {"set_close_to_tray", "{}", false,
         "command set_close_to_tray missing required key enabled"},
        {"set_close_to_tray", R"({"enabled":null})", false,
         "invalid args `enabled` for command `set_close_to_tray`: invalid type: null, expected a "
         "boolean"},
        {"notify", R"({"title":"t","body":7})", false,
         "invalid args `body` for command `notify`: invalid type: integer `7`, expected a string"},
        {"notify", R"({"body":"b"})", false, "command notify missing required key title"},
        {"set_fullscreen", "\x01\x02", true,
         "command set_fullscreen expected a value for key enabled but the IPC call used a bytes "
         "payload"},
    };
    for (const auto& c : cases) {
        auto reply = call(router, c.command, c.payload, c.raw);
        // This has to be fatal, since the next line dereferences the optional.
        ASSERT_TRUE(reply) << c.command;
        EXPECT_EQ(*reply, Reply::text(c.text)) << c.command << " " << c.payload;
    }
}

TEST_F(ShellCommands, RepliesAreCompactJson) {
    struct Case {
        const char* command;
        const char* payload;
        Reply expected;
    };
    const Case cases[] = {
        {"set_close_to_tray", R"({"enabled":false,"extra":[1,2]})", Reply::null()},
        {"request_permission", R"({"kind":"microphone"})", Reply::ok("false")},
        {"request_permission", R"({"kind":"bogus"})", Reply::ok("false")},
        {"request_permission", R"({"kind":"screen"})", Reply::ok("true")},
        {"notify", R"({"title":"a","body":""})", Reply::null()},
        {"open_link", R"({"url":"ftp://example.org/"})",
         Reply{
             Reply::Kind::Error,
             R"({"code":40000,"message":"invalid request","errors":[{"field":"url","message":"only web links open"}]})"}},
        {"open_link", R"({"url":"hello"})",
         Reply{
             Reply::Kind::Error,
             R"({"code":40000,"message":"invalid request","errors":[{"field":"url","message":"not a link"}]})"}},
    };
    for (const auto& c : cases) {
        auto reply = call(router, c.command, c.payload);
        ASSERT_TRUE(reply) << c.command;
        EXPECT_EQ(*reply, c.expected) << c.command << " " << c.payload;
    }
    // The first row's null reply does not show whether its "enabled":false was applied, so the
    // flag itself is read.
    EXPECT_FALSE(tray->close_to_tray.load());
}

// An error without field details has no "errors" member in its JSON, unlike the open_link errors.
// The last case shows that a client core error takes the same path and keeps its own code, 10003.
TEST(CommandErrorJson, ShellCodesAsErrorInfo) {
    EXPECT_EQ(Reply::error(CommandError::screen_permission()).body,
              R"({"code":10102,"message":"screen recording is not allowed for Kestro"})");
    EXPECT_EQ(Reply::error(CommandError::viewer("no main window")).body,
              R"({"code":10101,"message":"no main window"})");
    EXPECT_EQ(Reply::error(client_core::ClientError(client_core::ClientError::NotSignedIn{})).body,
              R"({"code":10003,"message":"not signed in"})");
}

// A slow body must not hold up a quick one started after it.
asio::awaitable<Reply> slow(Invocation&) {
    // The timer suspends the coroutine and leaves its thread free for other work. A blocking sleep
    // would hold that thread and could delay the quick command even with a correct router.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Reply::ok("\"slow\"");
}
asio::awaitable<Reply> quick(Invocation&) {
    co_return Reply::ok("\"quick\"");
}

TEST(RouterConcurrency, SlowCommandDelaysNoOther) {
    Harness h;
    // The table is declared before the router and therefore outlives it.
    const Command table[] = {{"slow_command", slow}, {"quick_command", quick}};
    Router router(h.app, table);
    // Both handlers refer to these promises, so the test waits for the slow reply as well before
    // it ends.
    std::promise<Reply> slow_reply, quick_reply;
    Call a;
    a.command = "slow_command";
    a.payload = "{}";
    // The copy keeps the payload "{}", so the two calls differ in their command name alone.
    Call b = a;
    b.command = "quick_command";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(router.handle(a, [&](Reply r) { slow_reply.set_value(r); }));
    ASSERT_TRUE(router.handle(b, [&](Reply r) { quick_reply.set_value(r); }));
    // handle() itself never waits for a body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    auto q = quick_reply.get_future();
    // The limits fit together: less than 500 ms for the two handle() calls plus at most 1500 ms
    // here stays under 2000 ms from the start, and the slow timer cannot expire before that. A
    // quick command queued behind the slow one would miss this limit.
    ASSERT_EQ(q.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    EXPECT_EQ(q.get().body, "\"quick\"");
    EXPECT_EQ(slow_reply.get_future().get().body, "\"slow\"");
}

// The replies are dropped here because the desktop's action log is what counts. call() waits for
// one reply before the next command starts, which makes the order of the log predictable.
TEST_F(ShellCommands, WindowCommandsReachTheDesktop) {
    call(router, "set_fullscreen", R"({"enabled":true})");
    call(router, "request_attention", "{}");
    call(router, "open_link", R"({"url":"  HTTPS://Example.ORG  "})");
    // Asking for the "input" permission must leave nothing in the log, so four calls give three
    // entries.
    call(router, "request_permission", R"({"kind":"input"})");
    EXPECT_EQ(h.desktop.actions_seen(), (std::vector<std::string>{"fullscreen on", "attention",
                                                                  "open https://example.org/"}));
}

// Without the client core, the bodies that act on it do not run: the page learns that nobody is
// signed in. The few that need no session answer as signed out.
TEST_F(ShellCommands, WithoutAClientCoreTheCoreCommandsAnswerNotSignedIn) {
    const Reply not_signed_in{Reply::Kind::Error, R"({"code":10003,"message":"not signed in"})"};
    struct Case {
        const char* command;
        const char* payload;
        Reply expected;
    };
    // The payloads carry the arguments their commands need, so a reply of 10003 comes from the
    // absent core and not from an argument check. The last three rows must succeed instead: logout
    // and set_away with null, get_snapshot with a default-constructed snapshot.
    const Case cases[] = {
        {"session_restore", "{}", not_signed_in},
        {"login", R"({"serverUrl":"http://127.0.0.1:1","username":"a","password":"p"})",
         not_signed_in},
        {"register",
         R"({"serverUrl":"http://127.0.0.1:1","username":"a","email":"","password":"p"})",
         not_signed_in},
        {"check_availability", R"({"serverUrl":"http://127.0.0.1:1","username":"a","email":""})",
         not_signed_in},
        {"set_status", R"({"status":"idle"})", not_signed_in},
        {"list_messages", R"({"channelId":"5"})", not_signed_in},
        {"send_message", R"({"channelId":"5","content":"x"})", not_signed_in},
        {"retry_message", R"({"nonce":"n"})", not_signed_in},
        {"discard_message", R"({"nonce":"n"})", not_signed_in},
        {"list_unsent_messages", "{}", not_signed_in},
        {"edit_message", R"({"channelId":"5","messageId":"9","content":"x"})", not_signed_in},
        {"delete_message", R"({"channelId":"5","messageId":"9"})", not_signed_in},
        {"send_typing", R"({"channelId":"5"})", not_signed_in},
        {"logout", "{}", Reply::null()},
        {"set_away", R"({"away":true})", Reply::null()},
        {"get_snapshot", "{}", Reply::value(client_core::ClientSnapshot{})},
    };
    for (const auto& c : cases) {
        auto reply = call(router, c.command, c.payload);
        ASSERT_TRUE(reply) << c.command;
        EXPECT_EQ(*reply, c.expected) << c.command;
    }
}

// A stand-in main window that records what the built-in operations did to it.
class RecordingWindow final : public bridge::MainWindow {
  public:
    // The query is not recorded, so a row that merely asks can expect an empty list.
    bool is_maximized() override { return maximized; }
    void minimize() override { done.push_back("minimize"); }
    void toggle_maximize() override {
        maximized = !maximized;
        done.push_back("toggle_maximize");
    }
    void close() override { done.push_back("close"); }
    void start_dragging() override { done.push_back("start_dragging"); }

    // Starting as true gives the is_maximized row an answer that has to come from the window,
    // since without a window the reply is null.
    bool maximized = true;
    std::vector<std::string> done;
};

TEST(Builtins, EachAllowedOperationActsOnTheMainWindow) {
    const auto ctx = context::build();
    struct Case {
        const char* op;
        Reply expected;
        std::vector<std::string> done;
    };
    // The two refused rows expect a text reply and an untouched window. "plugin:window|Close"
    // differs from an allowed name in one capital letter, which shows that the access list is
    // matched exactly.
    const Case cases[] = {
        {"plugin:app|version", Reply::value(ctx.product.version), {}},
        {"plugin:window|is_maximized", Reply::ok("true"), {}},
        {"plugin:window|minimize", Reply::null(), {"minimize"}},
        {"plugin:window|toggle_maximize", Reply::null(), {"toggle_maximize"}},
        {"plugin:window|close", Reply::null(), {"close"}},
        {"plugin:window|start_dragging", Reply::null(), {"start_dragging"}},
        {"plugin:notification|notify",
         Reply::text("plugin:notification|notify not allowed on window main"),
         {}},
        {"plugin:window|Close", Reply::text("plugin:window|Close not allowed on window main"), {}},
    };
    for (const auto& c : cases) {
        // A new window for each row keeps the recorded operations and the toggled state from
        // carrying over to the next.
        RecordingWindow window;
        EXPECT_EQ(bridge::run_builtin(c.op, ctx.access, ctx.product.version, &window), c.expected)
            << c.op;
        EXPECT_EQ(window.done, c.done) << c.op;
    }
}

// The loop runs over the configured access list itself, so an operation added there is covered at
// once and must answer null when there is no window.
TEST(Builtins, WithoutAWindowOnlyTheVersionIsAnswered) {
    const auto ctx = context::build();
    for (const auto& op : ctx.access.allowed) {
        const Reply expected =
            op == "plugin:app|version" ? Reply::value(ctx.product.version) : Reply::null();
        EXPECT_EQ(bridge::run_builtin(op, ctx.access, ctx.product.version, nullptr), expected)
            << op;
    }
    // The access check comes before the window check: with an empty list and no window the reply
    // is the refusal, not null.
    EXPECT_EQ(bridge::run_builtin("plugin:window|close", {}, "1", nullptr),
              Reply::text("plugin:window|close not allowed on window main"));
}

}  // namespace
}  // namespace kestro_desktop::commands
