// Dispatch events: one kind word and one payload, {"t": word, "d": payload}.
// Inward, an event is only ever read through `deserialize_lenient`, which
// turns a kind this client does not know into `Event::Unknown` instead of
// failing the frame; outward, `Unknown` cannot be written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/gateway/event.hpp"
#include "protocol/json/json.hpp"
#include "protocol/model/channel.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/member.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/role.hpp"
#include "protocol/model/user.hpp"
#include "protocol/model/voice.hpp"
#include "protocol/rest/guild.hpp"

namespace protocol::gateway {

// Why a value could not be written; nothing of it was written.
struct EncodeError {
    std::string message;
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

}  // namespace protocol::gateway

namespace protocol::gateway::event {

// The listed kinds; the position is the kind's index.
enum class Kind : std::uint8_t {
    MessageCreate,
    MessageUpdate,
    MessageDelete,
    ChannelCreate,
    ChannelUpdate,
    ChannelDelete,
    GuildMemberAdd,
    GuildMemberRemove,
    GuildMemberUpdate,
    VoiceStateUpdate,
    PresenceUpdate,
    StatusSettingUpdate,
    UserUpdate,
    TypingStart,
    GuildCreate,
    GuildUpdate,
    GuildRoleCreate,
    GuildRoleUpdate,
    GuildRoleDelete,
    DmCreate,
    DmUpdate,
    DmDelete,
    RelationshipAdd,
    RelationshipRemove,
    Nudge,
};

inline constexpr std::size_t kKindCount = 25;

class Event {
  public:
    // An event of a kind outside the list: the word as received, no payload.
    struct Unknown {
        std::string event_type;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    // Alternative I is the payload of kind I; the last one is `Unknown`.
    using Payload = std::variant<model::Message,        // messageCreate
                                 model::Message,        // messageUpdate
                                 MessageDelete,         //
                                 model::Channel,        // channelCreate
                                 model::Channel,        // channelUpdate
                                 ChannelDelete,         //
                                 GuildMemberAdd,        //
                                 GuildMemberRemove,     //
                                 model::Member,         // guildMemberUpdate
                                 model::VoiceState,     // voiceStateUpdate
                                 PresenceUpdate,        //
                                 model::StatusSetting,  // statusSettingUpdate
                                 model::User,           // userUpdate
                                 TypingStart,           //
                                 rest::GuildSnapshot,   // guildCreate
                                 model::Guild,          // guildUpdate
                                 model::Role,           // guildRoleCreate
                                 model::Role,           // guildRoleUpdate
                                 GuildRoleDelete,       //
                                 model::DmChannel,      // dmCreate
                                 model::DmChannel,      // dmUpdate
                                 DmDelete,              //
                                 model::Relationship,   // relationshipAdd
                                 RelationshipRemove,    //
                                 Nudge,                 //
                                 Unknown>;
    static_assert(std::variant_size_v<Payload> == kKindCount + 1);

    template <Kind K>
    using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(K), Payload>;

    Event() = default;

    template <Kind K>
    static Event of(PayloadOf<K> payload) {
        Event e;
        e.payload_.template emplace<static_cast<std::size_t>(K)>(std::move(payload));
        return e;
    }
    static Event unknown(std::string event_type) {
        Event e;
        e.payload_.template emplace<kKindCount>(Unknown{std::move(event_type)});
        return e;
    }

    bool is_unknown() const { return payload_.index() == kKindCount; }
    // None for `Unknown`.
    std::optional<Kind> kind() const {
        if (is_unknown()) return std::nullopt;
        return static_cast<Kind>(payload_.index());
    }
    template <Kind K>
    const PayloadOf<K>* get_if() const {
        return std::get_if<static_cast<std::size_t>(K)>(&payload_);
    }
    template <Kind K>
    PayloadOf<K>* get_if() {
        return std::get_if<static_cast<std::size_t>(K)>(&payload_);
    }
    const Unknown* unknown_if() const { return std::get_if<kKindCount>(&payload_); }

    const Payload& payload() const { return payload_; }
    Payload& payload() { return payload_; }

    friend bool operator==(const Event&, const Event&) = default;

  private:
    Payload payload_;
};

// The event as first read: the kind word and the payload as a value tree (one
// value per key, the last of repeated keys; null when "d" is absent).
struct RawEvent {
    std::string t;
    json::Value d;
    friend bool operator==(const RawEvent&, const RawEvent&) = default;
};

std::string_view kind_word(Kind kind);

// Reads the event value the reader stands at (frame text, or the buffered
// content of a frame whose payload came first). A listed kind is read
// strictly; any other kind word gives `Event::Unknown`, whatever its payload.
[[nodiscard]] json::Status deserialize_lenient(json::Reader& r, Event& out);
[[nodiscard]] json::Status deserialize_lenient(const json::Value& v, json::Mode m, Event& out);

// The strict reading of a listed event: an unlisted kind word is an error.
std::expected<Event, json::Error> read_strict(const json::Value& tree);
std::expected<Event, json::Error> read_strict_text(std::string_view text);

// Appends the compact form {"t":...,"d":...}; fails for `Unknown` and then
// leaves `out` as it was.
std::expected<void, EncodeError> encode(std::string& out, const Event& event);
std::expected<std::string, EncodeError> to_text(const Event& event);

std::string debug_string(Kind kind);
std::string debug_string(const Event& event);
std::string debug_string(const RawEvent& raw);

}  // namespace protocol::gateway::event

template <>
struct protocol::json::EnumNames<protocol::gateway::event::Kind> {
    static constexpr std::array<std::string_view, protocol::gateway::event::kKindCount> names = {
        "messageCreate",
        "messageUpdate",
        "messageDelete",
        "channelCreate",
        "channelUpdate",
        "channelDelete",
        "guildMemberAdd",
        "guildMemberRemove",
        "guildMemberUpdate",
        "voiceStateUpdate",
        "presenceUpdate",
        "statusSettingUpdate",
        "userUpdate",
        "typingStart",
        "guildCreate",
        "guildUpdate",
        "guildRoleCreate",
        "guildRoleUpdate",
        "guildRoleDelete",
        "dmCreate",
        "dmUpdate",
        "dmDelete",
        "relationshipAdd",
        "relationshipRemove",
        "nudge"};
};

// Reading an `Event` anywhere (a dispatch frame's `event`, the probe) is the
// lenient reading. Writing `Unknown` through the plain writer is a caller's
// fault and throws std::logic_error; `encode` reports it as a value instead.
template <>
struct protocol::json::Codec<protocol::gateway::event::Event> {
    using Event = protocol::gateway::event::Event;
    static std::string expected();
    static Status read(Reader& r, Event& out) {
        return protocol::gateway::event::deserialize_lenient(r, out);
    }
    static Status read(const Value& v, Mode m, Event& out) {
        return protocol::gateway::event::deserialize_lenient(v, m, out);
    }
    static void write(Writer& w, const Event& v);
};

// Read as a record {t, d} or [t] / [t, d]; the payload always ends up as a
// value tree, also when read from buffered content.
template <>
struct protocol::json::Codec<protocol::gateway::event::RawEvent> {
    using RawEvent = protocol::gateway::event::RawEvent;
    static std::string expected();
    static Status read(Reader& r, RawEvent& out);
    static Status read(const Value& v, Mode m, RawEvent& out);
    static void write(Writer& w, const RawEvent& v);
};
