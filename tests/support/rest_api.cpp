// Routing by path segments; each route decodes its request record, asks the world and writes
// the reply record or the error body with the status its code names.
#include "support/rest_api.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/json.hpp"
#include "support/rest_guild_admin.hpp"
#include "support/rest_people.hpp"
#include "support/rest_voice.hpp"
#include "support/rest_reply.hpp"

namespace kestro::test {

using protocol::ApiError;
using protocol::Snowflake;
namespace json = protocol::json;
namespace rest = protocol::rest;

namespace {

using rest_reply::decode;
using rest_reply::error_reply;
using rest_reply::from_result;
using rest_reply::not_found;
using rest_reply::ok;

constexpr std::size_t kDefaultPage = 50;

// Gives the value of one hex digit in either case, so 'F' gives 15; -1 marks any other character,
// which percent_decode takes as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The segments are views into `path`, so the request's path must outlive them. Empty segments
// vanish: "/v1//guilds/" gives "v1" and "guilds". Nothing is percent-decoded here.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto end = path.find('/');
    out.push_back(path.substr(0, end));
    // With no further slash, `end` is npos: the substr above took the whole rest, and the empty
    // view ends the loop.
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
  }
  return out;
}

// Percent-decoding; a broken escape stays as it is. '+' stays '+', as in a path-style query.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so the "%4" that ends "a%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter A. The step of 2 and the loop's own ++i
        // pass all three characters.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The first value of `key` in the raw query.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    auto eq = pair.find('=');
    // The key is compared as it stands in the query, without decoding; only the value is decoded.
    // A key with no '=' counts as present with an empty value, which differs from the nullopt of
    // an absent key.
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
  }
  return std::nullopt;
}

// The prefix must match exactly, with its case and its one space. "Bearer " alone gives an empty
// token, not nullopt.
std::optional<std::string> bearer(const RecordedRequest& req) {
  auto h = req.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!h || !h->starts_with(prefix)) return std::nullopt;
  return h->substr(prefix.size());
}

namespace {

std::optional<Snowflake> parse_id(std::string_view s) {
  auto id = Snowflake::parse(s);
  if (!id) return std::nullopt;
  return *id;
}

// A query id or count that is present but unreadable refuses the request.
std::expected<std::optional<Snowflake>, ApiError> query_id(std::string_view query, std::string_view key) {
  // There are three outcomes: an absent key succeeds with an empty optional, a readable one
  // succeeds with the id, and an unreadable one is an error. Callers therefore test the result
  // first and pass the optional on.
  auto v = query_value(query, key);
  if (!v) return std::nullopt;
  auto id = parse_id(*v);
  if (!id) return std::unexpected(ApiError::validation(std::string(key), "must be an id"));
  return id;
}

std::expected<std::size_t, ApiError> query_limit(std::string_view query) {
  auto v = query_value(query, "limit");
  if (!v) return kDefaultPage;
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be digits. "10x" stops before the end, "-5" and an empty value do not
  // parse, and a number too big for size_t sets `ec`. No upper bound is set here; that is left to
  // the world.
  if (ec != std::errc() || p != v->data() + v->size()) {
    return std::unexpected(ApiError::validation("limit", "must be a number"));
  }
  return n;
}

// Runs last, after the other route files have passed on the request. The caller has checked that
// seg[0] is "v1", and `me` is a known user. A known path with another method ends in the same 404
// as an unknown path.
Reply answer_signed_in(World& w, const RecordedRequest& req, const protocol::model::User& me,
                       const std::vector<std::string_view>& seg) {
    const auto& m = req.method;
    const auto n = seg.size();
    if (n >= 2 && seg[1] == "users" && n >= 3 && seg[2] == "@me") {
        if (n == 3 && m == "GET") return ok(me);
        if (n == 4 && seg[3] == "guilds" && m == "GET") return ok(w.guilds_of(me.id));
        return not_found();
    }
    if (n == 3 && seg[1] == "guilds" && m == "GET") {
        auto id = parse_id(seg[2]);
        return id ? from_result(w.snapshot(*id, me.id)) : not_found();
    }
    if (n == 4 && seg[1] == "channels") {
        auto channel = parse_id(seg[2]);
        if (!channel) return not_found();
        if (seg[3] == "messages" && m == "GET") {
            // The parameters are read in the order before, after, limit, and the first unreadable
            // one decides the error the client sees.
            auto before = query_id(req.query, "before");
            if (!before) return error_reply(before.error());
            auto after = query_id(req.query, "after");
            if (!after) return error_reply(after.error());
            auto limit = query_limit(req.query);
            if (!limit) return error_reply(limit.error());
            return from_result(w.messages(*channel, me.id, *before, *after, *limit));
        }
        if (seg[3] == "messages" && m == "POST") {
            auto body = decode<rest::CreateMessageRequest>(req);
            if (!body) return error_reply(body.error());
            return from_result(w.post_message(*channel, me.id, *body));
        }
        if (seg[3] == "typing" && m == "POST") {
            // Success has no record to send, so it becomes an empty 204 instead of going through
            // from_result.
            auto r = w.start_typing(*channel, me.id);
            return r ? Reply::empty(204) : error_reply(r.error());
        }
    }
    if (n == 5 && seg[1] == "channels" && seg[3] == "messages") {
        // Both ids are read before the method is looked at, so an unreadable id is a 404 whatever
        // the method.
        auto channel = parse_id(seg[2]);
        auto message = parse_id(seg[4]);
        if (!channel || !message) return not_found();
        if (m == "PATCH") {
            auto body = decode<rest::UpdateMessageRequest>(req);
            if (!body) return error_reply(body.error());
            return from_result(w.edit_message(*channel, *message, me.id, body->content));
        }
        if (m == "DELETE") {
            auto r = w.delete_message(*channel, *message, me.id);
            return r ? Reply::empty(204) : error_reply(r.error());
        }
    }
    return not_found();
}

// A new session keeps the User-Agent it signed in with.
World::Result<rest::AuthResponse> with_agent(World& w, const RecordedRequest& req,
                                             World::Result<rest::AuthResponse> auth) {
  // The agent is stored under the session's token, where admin_users looks it up. A failed sign-in
  // has no token, so it passes through untouched.
  const auto agent = req.header("User-Agent");
  if (auth && agent && !agent->empty())
    w.write([&](WorldState& s) { s.session_agents[auth->token.expose()] = *agent; });
  return auth;
}

}  // namespace

// The order matters: the webhook and the auth routes come before the token is looked at, since
// their callers may have no session.
Reply answer_rest(World& w, const RecordedRequest& req) {
  auto seg = split_path(req.path);
  // The media server's webhook signs itself; it carries no session.
  if (!seg.empty() && seg[0] == "livekit") {
    auto r = answer_voice(w, req, std::nullopt, seg);
    return r ? std::move(*r) : not_found();
  }
  if (seg.empty() || seg[0] != "v1") return not_found();
  const auto& m = req.method;

  if (seg.size() == 3 && seg[1] == "auth") {
    if (seg[2] == "login" && m == "POST") {
      auto body = decode<rest::LoginRequest>(req);
      if (!body) return error_reply(body.error());
      return from_result(with_agent(w, req, w.login(body->username, body->password.expose())));
    }
    if (seg[2] == "register" && m == "POST") {
      auto body = decode<rest::RegisterRequest>(req);
      if (!body) return error_reply(body.error());
      return from_result(with_agent(w, req, w.register_account(*body)));
    }
    if (seg[2] == "availability" && m == "GET") {
      // A parameter left out is passed on as an empty string, so a client can ask about the
      // username or the email alone.
      return ok(w.availability(query_value(req.query, "username").value_or(""),
                               query_value(req.query, "email").value_or("")));
    }
    if (seg[2] == "logout" && m == "POST") {
      // Signing out an unknown or expired token succeeds too: the client only wants it gone.
      if (auto token = bearer(req)) w.logout(*token);
      return Reply::empty(204);
    }
    return not_found();
  }

  auto token = bearer(req);
  // `me` stays empty without a usable token, and the request still goes on, because some routes
  // answer without a session.
  auto me = token ? w.user_for_token(*token) : std::nullopt;
  // Each route file returns nullopt for a path that is not its own, and the first reply wins. Only
  // when none has answered does a missing user become unauthorized, so an unknown path under v1
  // gives that error, not a 404, to someone not signed in.
  if (auto r = answer_guild_admin(w, req, me, seg)) return std::move(*r);
  if (auto r = answer_people(w, req, me, seg)) return std::move(*r);
  if (auto r = answer_voice(w, req, me, seg)) return std::move(*r);
  if (!me) return error_reply(ApiError::Unauthorized{});
  return answer_signed_in(w, req, *me, seg);
}

void serve_rest(FakeServer& server, World& world) {
  // The world is captured by reference, so each request sees its state at that moment.
  server.set_default([&world](const RecordedRequest& req) { return answer_rest(world, req); });
}

}  // namespace kestro::test
