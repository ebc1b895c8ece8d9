// Gateway frames: every text frame on the gateway WebSocket is one
// {"op": word, "d": payload} object. Encoding and decoding keep no state and
// may run on any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocol/gateway/dispatch.hpp"
#include "protocol/json/json.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/user.hpp"

namespace protocol::gateway {

// The session token. On the wire a plain string; every debug and log form is
// "Token(<redacted>)".
class Token {
  public:
    // Lets `Identify` and `Resume` be default-constructed before a reader fills them; the text is
    // empty until then.
    Token() = default;
    // Explicit, so that a plain string cannot turn into a token unnoticed.
    explicit Token(std::string text) : text_(std::move(text)) {}

    // The text itself, for the frame writer only. Named so that a use stands out.
    const std::string& expose() const { return text_; }

    friend bool operator==(const Token&, const Token&) = default;

  private:
    // Read outside the class only through `expose()`; the debug and fmt forms do not touch it.
    std::string text_;
};

inline constexpr std::string_view kRedactedToken = "Token(<redacted>)";

// The parameter is unnamed because the token is not looked at: an empty one prints the same as a
// set one.
inline std::string debug_string(const Token&) {
    return std::string(kRedactedToken);
}

// Who is connecting.
struct ClientInfo {
    model::Platform os = model::Platform::Unknown;
    // Nullopt leaves the key out when written.
    std::optional<std::string> version;
    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// The ops, in wire order.
enum class Op : std::uint8_t {
    // The position of an op is shared by the alternatives of `GatewayMessage` and the words in
    // `EnumNames<Op>`. A new op must go to the same place in all three, and `kOpCount` must grow
    // with it.
    Hello,
    Identify,
    Ready,
    Dispatch,
    Heartbeat,
    HeartbeatAck,
    Resume,
    Resumed,
    UpdatePresence,
    Reconnect,
    InvalidSession,
};

// One more than the last op, `InvalidSession` at 10. It sizes the word table and the range of
// indices tried when a payload is read.
inline constexpr std::size_t kOpCount = 11;

struct Hello {
    // In milliseconds: 41250 is 41.25 seconds.
    std::uint64_t heartbeat_interval_ms = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Identify {
    Token token;
    bool idle = false;
    std::optional<ClientInfo> client;
    friend bool operator==(const Identify&, const Identify&) = default;
};

struct Ready {
    std::string session_id;
    model::User user;
    std::vector<model::Guild> guilds;
    model::StatusSetting status = model::StatusSetting::Online;
    std::vector<model::DmChannel> dms;
    std::vector<model::Relationship> relationships;
    friend bool operator==(const Ready&, const Ready&) = default;
};

// The event is read leniently, so a kind outside the list still yields a `Dispatch` with its `seq`
// instead of losing the whole frame.
struct Dispatch {
    std::uint64_t seq = 0;
    event::Event event;
    friend bool operator==(const Dispatch&, const Dispatch&) = default;
};

struct Heartbeat {
    // As wide as `Dispatch::seq`, so any sequence number received fits.
    std::uint64_t last_seq = 0;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// Without fields, two of these are always equal. The three empty ops still need distinct types,
// since `is_unit` recognises them by type.
struct HeartbeatAck {
    friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};

struct Resume {
    Token token;
    std::string session_id;
    std::uint64_t last_seq = 0;
    friend bool operator==(const Resume&, const Resume&) = default;
};

struct Resumed {
    friend bool operator==(const Resumed&, const Resumed&) = default;
};

// The two fields are independent, and nullopt differs from a value: `idle` set to false is
// written, while nullopt leaves the key out.
struct UpdatePresence {
    std::optional<bool> idle;
    std::optional<model::StatusSetting> status;
    friend bool operator==(const UpdatePresence&, const UpdatePresence&) = default;
};

struct Reconnect {
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
};

struct InvalidSession {
    bool resumable = false;
    friend bool operator==(const InvalidSession&, const InvalidSession&) = default;
};

// One frame; alternative I is op I.
struct GatewayMessage : std::variant<Hello, Identify, Ready, Dispatch, Heartbeat, HeartbeatAck,
                                     Resume, Resumed, UpdatePresence, Reconnect, InvalidSession> {
    using variant::variant;
    using variant::operator=;

    // Holds because the alternatives stand in enum order: a `Resume` is at index 6, which is
    // `Op::Resume`. A variant left valueless by an exception has no such index, and the cast would
    // give 255, which is no op.
    Op op() const { return static_cast<Op>(index()); }
    // The plain variant, for std::visit and for the comparison below.
    const variant& base() const { return *this; }
    variant& base() { return *this; }
    // Goes through `base()` because comparing `a` and `b` directly would pick this same operator
    // and recurse without end.
    friend bool operator==(const GatewayMessage& a, const GatewayMessage& b) {
        return a.base() == b.base();
    }
};
// Checks the count only; two alternatives in swapped places would still compile, so their order
// has to be kept by hand.
static_assert(std::variant_size_v<GatewayMessage::variant> == kOpCount);

// The compact text of one frame; fails only for a dispatch of `Event::Unknown`.
std::expected<std::string, EncodeError> encode(const GatewayMessage& message);

// One received text frame; no partial frame on error.
std::expected<GatewayMessage, json::Error> decode(std::string_view text);

// Looked up by position: `Op::UpdatePresence`, value 8, gives "updatePresence".
std::string_view op_word(Op op);

// The payload's debug form, or the op's name alone for the three without one:
// "Hello { heartbeat_interval_ms: 41250 }", "HeartbeatAck"; tokens redacted.
std::string debug_string(const GatewayMessage& message);

}  // namespace protocol::gateway

// Makes a token passed to fmt come out redacted. Parsing is inherited from the string_view
// formatter, so width and alignment apply to the redacted text.
template <>
struct fmt::formatter<protocol::gateway::Token> : fmt::formatter<std::string_view> {
    auto format(const protocol::gateway::Token&, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(protocol::gateway::kRedactedToken, ctx);
    }
};

template <>
struct protocol::json::EnumNames<protocol::gateway::Op> {
    static constexpr std::array<std::string_view, protocol::gateway::kOpCount> names = {
        "hello",  "identify", "ready",          "dispatch",  "heartbeat",     "heartbeatAck",
        "resume", "resumed",  "updatePresence", "reconnect", "invalidSession"};
};

template <>
struct protocol::json::Codec<protocol::gateway::Token> {
    using Token = protocol::gateway::Token;
    // Errors speak of a string, as the wire form is one.
    static std::string expected() { return Codec<std::string>::expected(); }
    static Status read(Reader& r, Token& out) {
        // Read into a local first, so that `out` keeps its former token when the value is not a
        // string.
        std::string text;
        KESTRO_JSON_TRY(Codec<std::string>::read(r, text));
        out = Token(std::move(text));
        return Status::success();
    }
    static Status read(const Value& v, Mode m, Token& out) {
        std::string text;
        KESTRO_JSON_TRY(Codec<std::string>::read(v, m, text));
        out = Token(std::move(text));
        return Status::success();
    }
    // The real text has to go on the wire, which makes this the one use of `expose()` here.
    static void write(Writer& w, const Token& v) { w.string(v.expose()); }
};

template <>
struct protocol::json::Record<protocol::gateway::ClientInfo> {
    using T = protocol::gateway::ClientInfo;
    static constexpr std::string_view name = "ClientInfo";
    // The order of the fields counts as well as their names, because the array form is read by
    // position.
    static constexpr auto fields = std::tuple{
        field("os", &T::os),
        // Defaulted rather than optional, so that the array form may stop
        // after `os`; a null still reads as no version.
        field("version", &T::version, In::Defaulted, Out::OmitWhenAbsent),
    };
};

template <>
struct protocol::json::Record<protocol::gateway::Hello> {
    using T = protocol::gateway::Hello;
    static constexpr std::string_view name = "Hello";
    static constexpr auto fields =
        std::tuple{field("heartbeatIntervalMs", &T::heartbeat_interval_ms)};
};

template <>
struct protocol::json::Record<protocol::gateway::Identify> {
    using T = protocol::gateway::Identify;
    static constexpr std::string_view name = "Identify";
    // Only "token" must be present: without the others, `idle` is false and `client` is none. When
    // writing, a missing client leaves no key, while `idle` is written even when false.
    static constexpr auto fields = std::tuple{
        field("token", &T::token),
        field("idle", &T::idle, In::Defaulted),
        field("client", &T::client, In::Optional, Out::OmitWhenAbsent),
    };
};

template <>
struct protocol::json::Record<protocol::gateway::Ready> {
    using T = protocol::gateway::Ready;
    static constexpr std::string_view name = "Ready";
    // "sessionId", "user" and "guilds" are required; a frame without the last three keys still
    // reads.
    static constexpr auto fields = std::tuple{
        field("sessionId", &T::session_id),
        field("user", &T::user),
        field("guilds", &T::guilds),
        field("status", &T::status, In::Defaulted),
        field("dms", &T::dms, In::Defaulted),
        field("relationships", &T::relationships, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::gateway::Dispatch> {
    using T = protocol::gateway::Dispatch;
    static constexpr std::string_view name = "Dispatch";
    // Both keys are required. The event goes through `Codec<Event>`, which is where the lenient
    // reading comes in.
    static constexpr auto fields = std::tuple{field("seq", &T::seq), field("event", &T::event)};
};

template <>
struct protocol::json::Record<protocol::gateway::Heartbeat> {
    using T = protocol::gateway::Heartbeat;
    static constexpr std::string_view name = "Heartbeat";
    static constexpr auto fields = std::tuple{field("lastSeq", &T::last_seq)};
};

template <>
struct protocol::json::Record<protocol::gateway::Resume> {
    using T = protocol::gateway::Resume;
    static constexpr std::string_view name = "Resume";
    // Nothing is defaulted here, unlike in `Identify`: a frame lacking any of the three keys is an
    // error.
    static constexpr auto fields = std::tuple{
        field("token", &T::token),
        field("sessionId", &T::session_id),
        field("lastSeq", &T::last_seq),
    };
};

template <>
struct protocol::json::Record<protocol::gateway::UpdatePresence> {
    using T = protocol::gateway::UpdatePresence;
    static constexpr std::string_view name = "UpdatePresence";
    // Both may be absent, so {} is a valid payload, and an update with neither field set is
    // written as that.
    static constexpr auto fields = std::tuple{
        field("idle", &T::idle, In::Optional, Out::OmitWhenAbsent),
        field("status", &T::status, In::Optional, Out::OmitWhenAbsent),
    };
};

template <>
struct protocol::json::Record<protocol::gateway::InvalidSession> {
    using T = protocol::gateway::InvalidSession;
    static constexpr std::string_view name = "InvalidSession";
    // Required on reading: the member's initial false does not stand in for a missing key.
    static constexpr auto fields = std::tuple{field("resumable", &T::resumable)};
};

// The frame; the three ops without payload take only an absent or null "d".
template <>
struct protocol::json::Codec<protocol::gateway::GatewayMessage> {
    using GatewayMessage = protocol::gateway::GatewayMessage;
    static std::string expected();
    static Status read(Reader& r, GatewayMessage& out);
    static Status read(const Value& v, Mode m, GatewayMessage& out);
    // Has no way to report failure, so a dispatch of `Event::Unknown` ends in the std::logic_error
    // of the event's writer; `encode` returns it as an error instead.
    static void write(Writer& w, const GatewayMessage& v);
};
