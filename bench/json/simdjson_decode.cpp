// simdjson's on-demand API: fields visited in document order and matched by
// their unescaped key, unknown ones left for the iterator to skip.
#include <stdexcept>

#include <simdjson.h>

#include "message.hpp"

namespace bench {

namespace od = simdjson::ondemand;

// Both members outlive a single decode() call: the parser keeps its buffers for the next run, and
// the document it walks must stay in place while values are read from it.
struct SimdjsonDecoder::State {
    od::parser parser;
    simdjson::padded_string document;
};

namespace {

[[noreturn]] void fail(std::string_view what) { throw std::runtime_error(std::string(what)); }

// Ids are JSON strings, so a bare number throws in get_string. The view is only parsed, never
// kept, so nothing is copied.
Snowflake snowflake(od::value v) {
    std::string_view s = v.get_string();
    Snowflake id;
    if (!parse_id(s, id)) fail("invalid id");
    return id;
}

// The copy is needed because the view points into the parser's string buffer, which the next
// document overwrites.
std::string string(od::value v) { return std::string(std::string_view(v.get_string())); }

// A null and an absent key end the same way, as an empty optional; a value of another type throws.
std::optional<std::string> optional_string(od::value v) {
    if (v.is_null()) return std::nullopt;
    return string(v);
}

// Each required key sets one bit in `seen` once its value has converted. Keys without a bit may be
// absent and then leave the field as it was constructed.
void read(od::object o, Author& a) {
    unsigned seen = 0;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        od::value v = f.value();
        if (key == "id") {
            a.id = snowflake(v), seen |= 1;
        } else if (key == "username") {
            a.username = string(v), seen |= 2;
        } else if (key == "displayName") {
            a.display_name = optional_string(v);
        } else if (key == "avatar") {
            a.avatar = optional_string(v);
        } else if (key == "bot") {
            a.bot = v.get_bool();
        }
    }
    // 3 is 1 | 2, id and username; a repeated key sets its bit again and cannot stand in for the
    // other.
    if (seen != 3) fail("missing field");
}

void read(od::object o, Attachment& a) {
    unsigned seen = 0;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        od::value v = f.value();
        if (key == "id") {
            a.id = snowflake(v), seen |= 1;
        } else if (key == "filename") {
            a.filename = string(v), seen |= 2;
        } else if (key == "size") {
            a.size = v.get_uint64(), seen |= 4;
        } else if (key == "contentType") {
            a.content_type = optional_string(v);
        }
    }
    // 7 is 1 | 2 | 4; an attachment without its size stops at 3 and throws.
    if (seen != 7) fail("missing field");
}

void read(od::object o, Msg& m) {
    unsigned seen = 0;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        od::value v = f.value();
        if (key == "id") {
            m.id = snowflake(v), seen |= 1;
        } else if (key == "channelId") {
            m.channel_id = snowflake(v), seen |= 2;
        } else if (key == "guildId") {
            // Null is tested first because snowflake() would throw on it.
            if (!v.is_null()) m.guild_id = snowflake(v);
        } else if (key == "author") {
            read(v.get_object(), m.author), seen |= 4;
        } else if (key == "content") {
            m.content = string(v), seen |= 8;
        } else if (key == "kind") {
            std::string_view name = v.get_string();
            // The position in kKindNames becomes the enum value, so the names must keep the order
            // of MsgKind's enumerators.
            std::size_t k = 0;
            while (k < kKindNames.size() && kKindNames[k] != name) ++k;
            if (k == kKindNames.size()) fail("unknown variant");
            m.kind = static_cast<MsgKind>(k);
        } else if (key == "createdAt") {
            m.created_at.millis = v.get_uint64(), seen |= 16;
        } else if (key == "editedAt") {
            if (!v.is_null()) m.edited_at = Timestamp{v.get_uint64()};
        } else if (key == "pinned") {
            m.pinned = v.get_bool();
        } else if (key == "mentionIds") {
            for (od::value e : v.get_array()) m.mention_ids.push_back(snowflake(e));
        } else if (key == "attachments") {
            // The element is filled in place, and read() runs to its end before the shared
            // forward-only iterator moves to the next one.
            for (od::value e : v.get_array()) read(e.get_object(), m.attachments.emplace_back());
        } else if (key == "nonce") {
            m.nonce = optional_string(v);
        }
    }
    // 31 is the five bits 1 + 2 + 4 + 8 + 16; without content the sum is 23. The kind has no bit,
    // so a message without one passes.
    if (seen != 31) fail("missing field");
}

}  // namespace

SimdjsonDecoder::SimdjsonDecoder() : state_(new State) {}
SimdjsonDecoder::~SimdjsonDecoder() { delete state_; }

// Copies the text into a buffer with the spare bytes simdjson reads past the end, so the caller's
// view may go away and decode() pays for no copy.
void SimdjsonDecoder::load(std::string_view document) {
    state_->document = simdjson::padded_string(document);
}

// The macro, not builtin_implementation(): that one answers for the shared library as it was built.
std::string SimdjsonDecoder::kernel() {
    return SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION);
}

// Names the kernel chosen at run time for this CPU. The on-demand code above is compiled for the
// one kernel() names, so the two can differ.
std::string SimdjsonDecoder::best_kernel() {
    return std::string(simdjson::get_active_implementation()->name());
}

// Throws nothing for bad input: simdjson's errors and fail() both end up in `error`. Messages read
// before the failure stay in `msgs`, and the last may be half filled, so check `error` first.
Decoded SimdjsonDecoder::decode() {
    Decoded out;
    try {
        od::document doc = state_->parser.iterate(state_->document);
        for (od::value e : doc.get_array()) read(e.get_object(), out.msgs.emplace_back());
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace bench
