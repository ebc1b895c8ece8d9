/*
 * Reads and writes gateway events, JSON objects with a kind name under "t" and a payload under
 * "d", and renders them for logs. Strict reads go through the tagged reader with StrictTraits;
 * lenient reads take a RawEvent first, and settle then decodes the payload of a listed kind or
 * makes an Event::Unknown. Both reach the payload through with_kind, which uses the kind's number
 * as the index of the payload alternative, so the order of Kind, of the alternatives and of the
 * name tables must agree. An Unknown can be logged but not encoded.
 */
#include "protocol/gateway/dispatch.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "protocol/json/tagged.hpp"
#include "protocol/model/debug_form.hpp"

namespace protocol::gateway::event {

namespace {

constexpr std::string_view kUnknownRefused = "the variant Event::Unknown cannot be encoded";

// Calls `f(std::integral_constant<std::size_t, I>)` for kind index I.
template <class F, std::size_t... I>
json::Status with_kind(Kind kind, F&& f, std::index_sequence<I...>) {
    // The fold over || stops at the first matching index. The "true" after the comma marks the
    // match even when f fails, so the failure is carried in st alone. A kind outside the index
    // range never calls f and returns the default-constructed Status.
    json::Status st;
    ((static_cast<std::size_t>(kind) == I ? (st = f(std::integral_constant<std::size_t, I>{}), true)
                                          : false) ||
     ...);
    return st;
}

template <class F>
json::Status with_kind(Kind kind, F&& f) {
    return with_kind(kind, std::forward<F>(f), std::make_index_sequence<kKindCount>{});
}

// The policy that json::tagged::read works from: the two key names, and how to read the content
// once the kind is known.
struct StrictTraits {
    using Tag = Kind;
    using Out = Event;
    static constexpr std::string_view expected = "adjacently tagged enum Event";
    static constexpr std::string_view tag_key = "t";
    static constexpr std::string_view content_key = "d";

    static json::Status read_content(json::Reader& r, Kind kind, Event& out) {
        return with_kind(kind, [&](auto index) {
            // The payload is created in place before it is read, so a failed read leaves out
            // holding a partly filled event of this kind. Callers must look at the status before
            // using it.
            auto& payload = out.payload().emplace<decltype(index)::value>();
            return json::Codec<std::decay_t<decltype(payload)>>::read(r, payload);
        });
    }
    static json::Status read_content(const json::Value& v, json::Mode m, Kind kind, Event& out) {
        return with_kind(kind, [&](auto index) {
            auto& payload = out.payload().emplace<decltype(index)::value>();
            return json::Codec<std::decay_t<decltype(payload)>>::read(v, m, payload);
        });
    }
    // Every listed kind carries a payload.
    static json::Status absent_content(Kind, Event&) { return json::missing_field(content_key); }
};

json::Status settle(RawEvent& raw, Event& out) {
    std::optional<Kind> kind;
    const auto& names = json::EnumNames<Kind>::names;
    // The position of a name is its Kind value: a match at index 2 is static_cast<Kind>(2).
    // Reordering the names alone would decode payloads as the wrong type.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == raw.t) {
            kind = static_cast<Kind>(i);
            break;
        }
    }
    if (!kind) {
        // An unlisted kind: its payload is dropped unchecked.
        out = Event::unknown(std::move(raw.t));
        return json::Status::success();
    }
    // A "d" that was left out arrives here as a default json::Value, and the payload's codec
    // decides whether to take it. The strict path reports a missing field instead.
    return StrictTraits::read_content(raw.d, json::Mode::Buffered, *kind, out);
}

}  // namespace

// The record behind `RawEvent`'s codec: the same fields, read by the table.
struct RawEventFields {
    std::string t;
    json::Value d;
};

}  // namespace protocol::gateway::event

template <>
struct protocol::json::Record<protocol::gateway::event::RawEventFields> {
    using T = protocol::gateway::event::RawEventFields;
    static constexpr std::string_view name = "RawEvent";
    // "d" may be absent, so that an unlisted kind without a payload still reads and can become
    // Unknown.
    static constexpr auto fields = std::tuple{field("t", &T::t), field("d", &T::d, In::Defaulted)};
};

namespace protocol::gateway::event {

std::string_view kind_word(Kind kind) {
    return json::enum_name(kind);
}

// The payload was parsed into a value tree first, so its errors carry no position of their
// own; a reader that encloses the event adds its own.
json::Status deserialize_lenient(json::Reader& r, Event& out) {
    RawEvent raw;
    KESTRO_JSON_TRY(json::Codec<RawEvent>::read(r, raw));
    return settle(raw, out);
}

json::Status deserialize_lenient(const json::Value& v, json::Mode m, Event& out) {
    RawEvent raw;
    KESTRO_JSON_TRY(json::Codec<RawEvent>::read(v, m, raw));
    // The caller's mode covers only the outer object; settle reads the payload as buffered
    // whatever m was.
    return settle(raw, out);
}

std::expected<Event, json::Error> read_strict(const json::Value& tree) {
    Event out;
    json::Status st = json::tagged::read<StrictTraits>(tree, json::Mode::Tree, out);
    if (st.failed()) {
        return std::unexpected(std::move(st.error()));
    }
    return out;
}

std::expected<Event, json::Error> read_strict_text(std::string_view text) {
    json::Reader r(text, false);
    Event out;
    json::Status st = json::tagged::read<StrictTraits>(r, out);
    // Text left over after the event is an error too. The check runs only after a good read, so
    // the first error is the one reported.
    if (st.ok()) st = r.end();
    if (st.failed()) return std::unexpected(std::move(st.error()));
    return out;
}

std::expected<void, EncodeError> encode(std::string& out, const Event& event) {
    // Checked before anything is written: out stays untouched on refusal, and the throw in the
    // codec's write is not reached.
    if (event.is_unknown()) return std::unexpected(EncodeError{std::string(kUnknownRefused)});
    json::write_to(out, event);
    return {};
}

std::expected<std::string, EncodeError> to_text(const Event& event) {
    std::string out;
    if (auto r = encode(out, event); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::string debug_string(Kind kind) {
    // Indexed by the Kind value, so MessageUpdate at index 1 must be Kind 1. A surplus name fails
    // to compile, but a missing one compiles, leaving the last entry empty and any names after the
    // gap shifted.
    static constexpr std::array<std::string_view, kKindCount> names = {"MessageCreate",
                                                                       "MessageUpdate",
                                                                       "MessageDelete",
                                                                       "ChannelCreate",
                                                                       "ChannelUpdate",
                                                                       "ChannelDelete",
                                                                       "GuildMemberAdd",
                                                                       "GuildMemberRemove",
                                                                       "GuildMemberUpdate",
                                                                       "VoiceStateUpdate",
                                                                       "PresenceUpdate",
                                                                       "StatusSettingUpdate",
                                                                       "UserUpdate",
                                                                       "TypingStart",
                                                                       "GuildCreate",
                                                                       "GuildUpdate",
                                                                       "GuildRoleCreate",
                                                                       "GuildRoleUpdate",
                                                                       "GuildRoleDelete",
                                                                       "DmCreate",
                                                                       "DmUpdate",
                                                                       "DmDelete",
                                                                       "RelationshipAdd",
                                                                       "RelationshipRemove",
                                                                       "Nudge"};
    return std::string(names[static_cast<std::size_t>(kind)]);
}

namespace {

// A guild snapshot is large; its log form names the guild and counts the rest.
std::string snapshot_debug(const rest::GuildSnapshot& s) {
    return fmt::format(
        "GuildSnapshot {{ guild: {}, channels: {}, roles: {}, members: {}, voice_states: {}, "
        "channel_permissions: {}, presences: {}, presence_version: {} }}",
        model::debug_string(s.guild), s.channels.size(), s.roles.size(), s.members.size(),
        s.voice_states.size(), s.channel_permissions.size(), s.presences.size(),
        s.presence_version);
}

}  // namespace

std::string debug_string(const Event& event) {
    if (const auto* u = event.unknown_if()) {
        return model::debug::record("Unknown", {{"event_type", model::debug::text(u->event_type)}});
    }
    return std::visit(
        [&](const auto& payload) -> std::string {
            using P = std::decay_t<decltype(payload)>;
            std::string inner;
            if constexpr (std::is_same_v<P, Event::Unknown>) {
                // Not reached, as Unknown returned above, but std::visit instantiates the lambda
                // for every alternative and this one still needs a branch.
                return {};
            } else if constexpr (std::is_same_v<P, rest::GuildSnapshot>) {
                // Chosen by payload type, not by kind, so any event that carries a full snapshot
                // gets the short form.
                inner = snapshot_debug(payload);
            } else {
                inner = model::debug::text(payload);
            }
            return debug_string(*event.kind()) + "(" + inner + ")";
        },
        event.payload());
}

std::string debug_string(const RawEvent& raw) {
    return model::debug::record("RawEvent",
                                {{"t", model::debug::text(raw.t)}, {"d", json::to_json(raw.d)}});
}

}  // namespace protocol::gateway::event

namespace protocol::json {

using gateway::event::Event;
using gateway::event::RawEvent;
using gateway::event::RawEventFields;

std::string Codec<Event>::expected() {
    return "adjacently tagged enum Event";
}

void Codec<Event>::write(Writer& w, const Event& v) {
    // write returns nothing, so a throw is its only way to refuse. It comes before the first
    // brace, so no half-written event is left behind.
    if (v.is_unknown()) throw std::logic_error(std::string(gateway::event::kUnknownRefused));
    w.raw('{');
    w.key("t");
    w.string(gateway::event::kind_word(*v.kind()));
    w.raw(',');
    w.key("d");
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            // The type test keeps this from needing a codec for Unknown.
            if constexpr (!std::is_same_v<P, Event::Unknown>) Codec<P>::write(w, payload);
        },
        v.payload());
    w.raw('}');
}

std::string Codec<RawEvent>::expected() {
    return Codec<RawEventFields>::expected();
}

Status Codec<RawEvent>::read(Reader& r, RawEvent& out) {
    RawEventFields f;
    KESTRO_JSON_TRY(Codec<RawEventFields>::read(r, f));
    // Assigned only once both fields have been read, so a failed read does not half-fill out.
    out = RawEvent{std::move(f.t), std::move(f.d)};
    return Status::success();
}

Status Codec<RawEvent>::read(const Value& v, Mode m, RawEvent& out) {
    RawEventFields f;
    KESTRO_JSON_TRY(Codec<RawEventFields>::read(v, m, f));
    // Only this overload, which takes its fields from an existing value, passes the payload
    // through make_tree before storing it.
    json::make_tree(f.d);
    out = RawEvent{std::move(f.t), std::move(f.d)};
    return Status::success();
}

void Codec<RawEvent>::write(Writer& w, const RawEvent& v) {
    // Builds a temporary from copies of both members, because the table-driven codec writes
    // RawEventFields and v is const.
    Codec<RawEventFields>::write(w, RawEventFields{v.t, v.d});
}

}  // namespace protocol::json
