/*
 * Turns a bridge call into a running coroutine and its outcome into one reply. handle() looks the
 * name up, then spawns run_body(), which builds the Invocation, refuses an unreadable payload and
 * otherwise awaits the command's body. The completion handler passes the reply, or a text made
 * from an escaped exception, to the resolver. The map of bodies is filled in the constructor and
 * only read afterwards.
 */
#include "commands/router.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "logging.hpp"

namespace kestro_desktop::commands {

namespace asio = boost::asio;

// The returned view points into this Call's map, so it must not outlive the call.
std::optional<std::string_view> Call::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// A raw call keeps the bytes reader set in the initialiser list. For JSON, the reader is replaced
// only once tree_ has its final value. A payload of [1] is valid JSON and just reads as having no
// keys, while malformed text also sets payload_error_.
Invocation::Invocation(const Call& call, App& app)
    : call_(call), app_(app), args_(protocol::json::Args::bytes(call.command)) {
    if (call.raw) return;
    auto tree = protocol::json::parse_tree(call.payload);
    if (!tree) {
        payload_error_ =
            fmt::format("invalid args for command `{}`: {}", call.command, tree.error().text());
        tree_ = protocol::json::Value(protocol::json::Value::Object{});
    } else if (tree->kind() != protocol::json::Value::Kind::Object) {
        // Keys are looked up in an object only; anything else has none of them.
        tree_ = protocol::json::Value(protocol::json::Value::Object{});
    } else {
        tree_ = std::move(*tree);
    }
    args_ = protocol::json::Args::json(call_.command, tree_);
}

Router::Router(App& app, std::span<const Command> commands) : app_(app) {
    // emplace keeps the first entry, so a name listed twice runs the body that came first.
    for (const auto& c : commands) bodies_.emplace(std::string(c.name), c.body);
}

bool Router::knows(std::string_view name) const {
    return bodies_.find(name) != bodies_.end();
}

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

namespace {

// The call is taken by value so that the coroutine owns it: Invocation stores only a reference,
// which has to stay valid across every suspension of the body.
asio::awaitable<Reply> run_body(Body body, Call call, App& app) {
    Invocation invocation(call, app);
    if (const auto& error = invocation.payload_error()) co_return Reply::text(*error);
    co_return co_await body(invocation);
}

}  // namespace

bool Router::handle(Call call, Resolver resolver) {
    const auto it = bodies_.find(call.command);
    if (it == bodies_.end()) return false;
    // Copied before the call is moved into the coroutine, because the completion handler still
    // needs the name for its messages.
    const std::string name = call.command;
    asio::co_spawn(app_.executor, run_body(it->second, std::move(call), app_),
                   [resolver = std::move(resolver), name](std::exception_ptr failure, Reply reply) {
                       if (failure) {
                           // Bodies return their failures; this is a fault, still answered once.
                           std::string what = "command failed";
                           // An exception not derived from std::exception keeps the default text,
                           // giving "command send_typing failed: command failed" for example.
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               what = e.what();
                           } catch (...) {
                           }
                           logging::logger("kestro_desktop::commands")
                               ->error("command {} failed: {}", name, what);
                           resolver(Reply::text(fmt::format("command {} failed: {}", name, what)));
                           return;
                       }
                       resolver(std::move(reply));
                   });
    return true;
}

}  // namespace kestro_desktop::commands
