// The IPC command router: matches a command's name exactly, starts its body as its own task on
// the runtime and reports the call as handled at once; an unknown name is declined. The router
// parses nothing and waits for nothing, so no command delays another or the main thread.
//
// Threading: `handle` may be called from any thread (the bridge calls it on the main thread);
// bodies run on the runtime's io_context and answer through the resolver, exactly once, from
// whichever thread they end on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app.hpp"
#include "client_core/sync.hpp"
#include "client_core/upload_bytes.hpp"
#include "error.hpp"
#include "protocol/json/args.hpp"
#include "protocol/json/json.hpp"

namespace kestro_desktop::commands {

// A call as the bridge hands it over: name, payload (the JSON argument text, or raw bytes) and
// the request's headers (names in lower case).
struct Call {
    std::string command;
    bool raw = false;     // the payload is a raw byte body
    std::string payload;  // JSON text, or the bytes unchanged
    std::map<std::string, std::string> headers;
    // An upload's bytes spooled to a file in place of `payload` (then empty), and the flag the
    // page's cancel of that upload sets, when it can cancel it.
    std::shared_ptr<client_core::UploadBytes> file;
    std::shared_ptr<client_core::WatchFlag> cancelled;
    // Keeps the payload's share of the bodies' budget until the call is gone.
    std::shared_ptr<const void> held;

    std::optional<std::string_view> header(std::string_view name) const;
};

// What goes back to the page: a JSON reply, a CommandError's JSON value, or a plain text (the
// router's and argument reader's refusals).
struct Reply {
    enum class Kind { Ok, Error, Text };
    Kind kind = Kind::Ok;
    std::string body;

    static Reply ok(std::string json) { return {Kind::Ok, std::move(json)}; }
    static Reply null() { return {Kind::Ok, "null"}; }
    static Reply text(std::string message) { return {Kind::Text, std::move(message)}; }
    static Reply error(const CommandError& error) {
        return {Kind::Error, protocol::json::to_json(error)};
    }
    template <class T>
    static Reply value(const T& v) {
        return ok(protocol::json::to_json(v));
    }
    friend bool operator==(const Reply&, const Reply&) = default;
};

using Resolver = std::function<void(Reply)>;

// One running call: its arguments (read lazily by the body) and the shell's state.
class Invocation {
  public:
    Invocation(const Call& call, App& app);

    const Call& call() const { return call_; }
    App& app() { return app_; }
    // The argument reader; a payload that is not a JSON object reads as if it had no keys.
    const protocol::json::Args& args() const { return args_; }
    // Set when the JSON payload itself could not be read.
    const std::optional<std::string>& payload_error() const { return payload_error_; }

  private:
    const Call& call_;
    App& app_;
    protocol::json::Value tree_;
    protocol::json::Args args_;
    std::optional<std::string> payload_error_;
};

using Body = boost::asio::awaitable<Reply> (*)(Invocation&);

struct Command {
    std::string_view name;
    Body body;
};

class Router {
  public:
    Router(App& app, std::span<const Command> commands);

    // True when the name is a command: its body has been started and will answer through the
    // resolver. False for an unknown name; nothing runs and the resolver is not called.
    bool handle(Call call, Resolver resolver);
    bool knows(std::string_view name) const;

  private:
    App& app_;
    std::map<std::string, Body, std::less<>> bodies_;
};

// The answer the shell gives for an unknown name.
std::string not_found_text(std::string_view command);

// Every command whose body the shell has, for the router.
std::span<const Command> all_commands();

// Reads one argument or ends the body with the reader's text.
#define KESTRO_ARG(var, expr)                                   \
    auto var##_read = (expr);                                   \
    if (!var##_read) co_return Reply::text(var##_read.error()); \
    auto var = std::move(*var##_read)

}  // namespace kestro_desktop::commands
