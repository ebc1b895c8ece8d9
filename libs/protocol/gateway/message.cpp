/*
 * Turns gateway frames into text and back, using the runtime op to pick a variant alternative at
 * compile time. Reading runs from `decode` through the frame's Codec into the tagged reader, which
 * gets from `FrameTraits` the ways to fill a payload: from live text, from a buffered value, or
 * with no content at all. Writing runs from `encode`, which first refuses an unknown event, to the
 * same Codec, which derives the op word from the variant's index.
 */
#include "protocol/gateway/message.hpp"

#include <stdexcept>

#include "protocol/json/tagged.hpp"
#include "protocol/model/debug_form.hpp"

namespace protocol::gateway {

namespace {

// The names of the payloads without content: the whole debug form of such a frame, and after
// "unit struct " the type that the texts say was expected.
std::string_view unit_name(Op op) {
    // Ops with content fall through to an empty view; the callers here ask only for the three unit
    // ops.
    switch (op) {
        case Op::HeartbeatAck:
            return "HeartbeatAck";
        case Op::Resumed:
            return "Resumed";
        case Op::Reconnect:
            return "Reconnect";
        default:
            break;
    }
    return {};
}

std::string unit_struct(Op op) {
    return "unit struct " + std::string(unit_name(op));
}

// Hands `f` the op as an integral_constant, so that the callback can use it as a template
// argument. The fold stops at the first match: for `Op::Dispatch`, value 3, indices 0 to 2 give
// false, index 3 runs `f` and gives true, and 4 to 10 are not tried.
template <class F, std::size_t... I>
json::Status with_op(Op op, F&& f, std::index_sequence<I...>) {
    // Returned as default-constructed, with `f` never run, if the op's value were 11 or more.
    json::Status st;
    ((static_cast<std::size_t>(op) == I ? (st = f(std::integral_constant<std::size_t, I>{}), true)
                                        : false) ||
     ...);
    return st;
}

template <class F>
json::Status with_op(Op op, F&& f) {
    return with_op(op, std::forward<F>(f), std::make_index_sequence<kOpCount>{});
}

// Must agree with `unit_name`: a type added here without a case there would get an empty debug
// form and an error text without a name.
template <class P>
constexpr bool is_unit =
    std::is_same_v<P, HeartbeatAck> || std::is_same_v<P, Resumed> || std::is_same_v<P, Reconnect>;

// Each function emplaces the alternative before filling it, so even a failed read has already
// replaced what `out` held.
struct FrameTraits {
    using Tag = Op;
    using Out = GatewayMessage;
    static constexpr std::string_view expected = "adjacently tagged enum GatewayMessage";
    static constexpr std::string_view tag_key = "op";
    static constexpr std::string_view content_key = "d";

    static json::Status read_content(json::Reader& r, Op op, GatewayMessage& out) {
        return with_op(op, [&](auto index) -> json::Status {
            // Emplacing by index keeps `op()` equal to the op just read, since `op()` is computed
            // from that index.
            auto& payload = out.emplace<decltype(index)::value>();
            using P = std::decay_t<decltype(payload)>;
            if constexpr (is_unit<P>) {
                int c = r.peek_ws();
                json::Status st;
                // Null is the one content accepted here: the n is consumed first, so only "ull" is
                // left to match.
                if (c == 'n') {
                    r.eat();
                    return r.parse_ident("ull");
                }
                if (c == -1) return r.peek_error(json::text::kEofValue);
                st = r.peek_invalid_type(unit_struct(op));
                r.fix(st);
                return st;
            } else {
                return json::tagged::read_object(r, payload);
            }
        });
    }
    static json::Status read_content(const json::Value& v, json::Mode m, Op op,
                                     GatewayMessage& out) {
        return with_op(op, [&](auto index) -> json::Status {
            auto& payload = out.emplace<decltype(index)::value>();
            using P = std::decay_t<decltype(payload)>;
            if constexpr (is_unit<P>) {
                // Same rule as for live text, so a unit frame reads alike when its "d" had to be
                // buffered.
                if (v.is_null()) return json::Status::success();
                return json::invalid_type(v.describe(), unit_struct(op));
            } else {
                return json::tagged::read_object(v, m, payload);
            }
        });
    }
    static json::Status absent_content(Op op, GatewayMessage& out) {
        // {"op":"resumed"} is complete as it stands, while {"op":"hello"} fails with "d" named as
        // the missing field.
        return with_op(op, [&](auto index) -> json::Status {
            auto& payload = out.emplace<decltype(index)::value>();
            if constexpr (is_unit<std::decay_t<decltype(payload)>>) return json::Status::success();
            return json::missing_field(content_key);
        });
    }
};

}  // namespace

std::string_view op_word(Op op) {
    return json::enum_name(op);
}

std::expected<std::string, EncodeError> encode(const GatewayMessage& message) {
    // Checked before any writing, because the plain writer throws std::logic_error for such an
    // event. For other ops `d` is null and the condition stops there.
    if (const auto* d = std::get_if<Dispatch>(&message); d && d->event.is_unknown()) {
        return std::unexpected(EncodeError{"the variant Event::Unknown cannot be encoded"});
    }
    return json::to_json(message);
}

std::expected<GatewayMessage, json::Error> decode(std::string_view text) {
    return json::from_text<GatewayMessage>(text);
}

std::string debug_string(const GatewayMessage& message) {
    return std::visit(
        [&](const auto& payload) {
            // An empty payload cannot tell its own name, so it comes from the message's op. Both
            // branches must give std::string, as std::visit needs a single return type.
            if constexpr (is_unit<std::decay_t<decltype(payload)>>) {
                return std::string(unit_name(message.op()));
            } else {
                return debug_string(payload);
            }
        },
        message.base());
}

}  // namespace protocol::gateway

namespace protocol::json {

using gateway::GatewayMessage;

std::string Codec<GatewayMessage>::expected() {
    return std::string(gateway::FrameTraits::expected);
}

Status Codec<GatewayMessage>::read(Reader& r, GatewayMessage& out) {
    return tagged::read<gateway::FrameTraits>(r, out);
}

Status Codec<GatewayMessage>::read(const Value& v, Mode m, GatewayMessage& out) {
    return tagged::read<gateway::FrameTraits>(v, m, out);
}

void Codec<GatewayMessage>::write(Writer& w, const GatewayMessage& v) {
    w.raw('{');
    w.key("op");
    w.string(gateway::op_word(v.op()));
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            // Unit ops get no "d" key at all, not a null: {"op":"reconnect"} against
            // {"op":"invalidSession","d":{"resumable":true}}.
            if constexpr (!gateway::is_unit<P>) {
                w.raw(',');
                w.key("d");
                Codec<P>::write(w, payload);
            }
        },
        v.base());
    w.raw('}');
}

}  // namespace protocol::json
