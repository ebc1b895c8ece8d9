// Boost.JSON: the whole document parsed into its value tree (with the
// monotonic allocator its documentation recommends for speed), then converted
// into the records through value_to.
#include <stdexcept>

#include <boost/json.hpp>

#include "message.hpp"

namespace bench {

namespace bj = boost::json;

namespace {

// The throw unwinds to the catch in decode_boost, which turns the text into Decoded::error.
[[noreturn]] void fail(std::string_view what) { throw std::runtime_error(std::string(what)); }

// The reference points into the parsed tree and is valid only as long as that tree. A null counts
// as present here; it is the caller's as_string or to_number that then throws.
const bj::value& required(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    if (!v) fail(std::string("missing field ") + std::string(key));
    return *v;
}

// Absent or null is none.
const bj::value* optional(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
}

Snowflake snowflake(const bj::value& v) {
    Snowflake s;
    if (!parse_id(v.as_string(), s)) fail("invalid id");
    return s;
}

std::optional<std::string> optional_string(const bj::object& o, std::string_view key) {
    if (const bj::value* v = optional(o, key)) return std::string(v->as_string());
    return std::nullopt;
}

}  // namespace

// value_to finds this overload by argument-dependent lookup through Author, so it has to stay in
// bench itself, outside the unnamed namespace.
Author tag_invoke(bj::value_to_tag<Author>, const bj::value& jv) {
    const bj::object& o = jv.as_object();
    Author a;
    a.id = snowflake(required(o, "id"));
    a.username = required(o, "username").as_string();
    a.display_name = optional_string(o, "displayName");
    a.avatar = optional_string(o, "avatar");
    // Absent keeps the default false, but an explicit null reaches as_bool and throws, unlike the
    // fields read through optional.
    if (const bj::value* v = o.if_contains("bot")) a.bot = v->as_bool();
    return a;
}

Attachment tag_invoke(bj::value_to_tag<Attachment>, const bj::value& jv) {
    const bj::object& o = jv.as_object();
    Attachment a;
    a.id = snowflake(required(o, "id"));
    a.filename = required(o, "filename").as_string();
    // to_number throws on a negative value or one with a fraction, such as 2.5, rather than
    // wrapping or rounding it.
    a.size = required(o, "size").to_number<std::uint64_t>();
    a.content_type = optional_string(o, "contentType");
    return a;
}

Msg tag_invoke(bj::value_to_tag<Msg>, const bj::value& jv) {
    const bj::object& o = jv.as_object();
    Msg m;
    m.id = snowflake(required(o, "id"));
    m.channel_id = snowflake(required(o, "channelId"));
    if (const bj::value* v = optional(o, "guildId")) m.guild_id = snowflake(*v);
    m.author = bj::value_to<Author>(required(o, "author"));
    m.content = required(o, "content").as_string();
    if (const bj::value* v = o.if_contains("kind")) {
        std::string_view name = v->as_string();
        std::size_t k = 0;
        while (k < kKindNames.size() && kKindNames[k] != name) ++k;
        // The index found becomes the enum value, so kKindNames must keep the order of MsgKind:
        // "reply" stops at 1, which is MsgKind::Reply. Without this check an unknown name would be
        // cast from 3, past the last enumerator.
        if (k == kKindNames.size()) fail("unknown variant");
        m.kind = static_cast<MsgKind>(k);
    }
    m.created_at.millis = required(o, "createdAt").to_number<std::uint64_t>();
    if (const bj::value* v = optional(o, "editedAt")) {
        m.edited_at = Timestamp{v->to_number<std::uint64_t>()};
    }
    if (const bj::value* v = o.if_contains("pinned")) m.pinned = v->as_bool();
    if (const bj::value* v = o.if_contains("mentionIds")) {
        const bj::array& ids = v->as_array();
        m.mention_ids.reserve(ids.size());
        for (const bj::value& e : ids) m.mention_ids.push_back(snowflake(e));
    }
    if (const bj::value* v = o.if_contains("attachments")) {
        m.attachments = bj::value_to<std::vector<Attachment>>(*v);
    }
    m.nonce = optional_string(o, "nonce");
    return m;
}

Decoded decode_boost(std::string_view document) {
    Decoded out;
    try {
        // Declared before the tree, so it is destroyed after the tree that allocates from it. The
        // records own their strings and outlive both.
        bj::monotonic_resource mr;
        bj::error_code ec;
        bj::value tree = bj::parse(document, ec, &mr);
        // Syntax errors arrive through ec, conversion errors as exceptions; both end up in
        // out.error.
        if (ec) {
            out.error = ec.message();
            return out;
        }
        // Assigned only once the whole array has converted, so a bad record leaves msgs empty
        // rather than partly filled.
        out.msgs = bj::value_to<std::vector<Msg>>(tree);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace bench
