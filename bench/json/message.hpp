// The message-like records the benchmark decodes, with their field tables, and
// the decoders of the peers we compare with. Every decoder fills the same
// structs, so their results can be compared before any of them is timed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/json.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"

namespace bench {

using protocol::Snowflake;
using protocol::Timestamp;

enum class MsgKind : std::uint8_t { Default, Reply, System };

struct Author {
    Snowflake id;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar;
    bool bot = false;
    friend bool operator==(const Author&, const Author&) = default;
};

struct Attachment {
    Snowflake id;
    std::string filename;
    std::uint64_t size = 0;
    std::optional<std::string> content_type;
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Msg {
    Snowflake id;
    Snowflake channel_id;
    std::optional<Snowflake> guild_id;
    Author author;
    std::string content;
    MsgKind kind = MsgKind::Default;
    Timestamp created_at;
    std::optional<Timestamp> edited_at;
    bool pinned = false;
    std::vector<Snowflake> mention_ids;
    std::vector<Attachment> attachments;
    std::optional<std::string> nonce;
    friend bool operator==(const Msg&, const Msg&) = default;
};

// A decode result: the records, or the text of the first error.
struct Decoded {
    std::vector<Msg> msgs;
    std::string error;
};

// The peers. Both read keys in any order, skip unknown keys, and fail on a
// missing required key, a wrong type or an id that is not a decimal string.
Decoded decode_boost(std::string_view document);

class SimdjsonDecoder {
public:
    SimdjsonDecoder();
    ~SimdjsonDecoder();
    // Copies the document into simdjson's padded form, outside the timed decodes.
    void load(std::string_view document);
    Decoded decode();
    // The kernel the on-demand code was compiled for, and the one simdjson's runtime
    // dispatch would pick on this processor.
    static std::string kernel();
    static std::string best_kernel();

private:
    struct State;
    State* state_;
};

// An id as a decimal string, with the same rule as the wire layer.
inline bool parse_id(std::string_view s, Snowflake& out) {
    auto v = protocol::json::parse_decimal_u64(s);
    if (!v) return false;
    out = Snowflake(*v);
    return true;
}

inline constexpr std::array<std::string_view, 3> kKindNames = {"default", "reply", "system"};

}  // namespace bench

template <>
struct protocol::json::EnumNames<bench::MsgKind> {
    static constexpr std::array<std::string_view, 3> names = bench::kKindNames;
};

template <>
struct protocol::json::Record<bench::Author> {
    static constexpr std::string_view name = "Author";
    static constexpr auto fields = std::tuple{
        field("id", &bench::Author::id),
        field("username", &bench::Author::username),
        field("displayName", &bench::Author::display_name, In::Optional),
        field("avatar", &bench::Author::avatar, In::Optional),
        field("bot", &bench::Author::bot, In::Defaulted, Out::OmitWhenFalse),
    };
};

template <>
struct protocol::json::Record<bench::Attachment> {
    static constexpr std::string_view name = "Attachment";
    static constexpr auto fields = std::tuple{
        field("id", &bench::Attachment::id),
        field("filename", &bench::Attachment::filename),
        field("size", &bench::Attachment::size),
        field("contentType", &bench::Attachment::content_type, In::Optional),
    };
};

template <>
struct protocol::json::Record<bench::Msg> {
    static constexpr std::string_view name = "Msg";
    static constexpr auto fields = std::tuple{
        field("id", &bench::Msg::id),
        field("channelId", &bench::Msg::channel_id),
        field("guildId", &bench::Msg::guild_id, In::Optional),
        field("author", &bench::Msg::author),
        field("content", &bench::Msg::content),
        field("kind", &bench::Msg::kind, In::Defaulted),
        field("createdAt", &bench::Msg::created_at),
        field("editedAt", &bench::Msg::edited_at, In::Optional),
        field("pinned", &bench::Msg::pinned, In::Defaulted),
        field("mentionIds", &bench::Msg::mention_ids, In::Defaulted),
        field("attachments", &bench::Msg::attachments, In::Defaulted),
        field("nonce", &bench::Msg::nonce, In::Optional, Out::OmitWhenAbsent),
    };
};
