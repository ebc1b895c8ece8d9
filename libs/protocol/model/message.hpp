// One posted message in a guild or direct-message channel, and the uploaded
// files it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"

namespace protocol::model {

struct Attachment {
    Snowflake id;
    std::string filename;
    std::optional<std::string> content_type;
    std::uint64_t size_bytes = 0;
    std::optional<std::uint32_t> width;  // images only, in pixels
    std::optional<std::uint32_t> height;
    std::optional<std::string> url;

    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// No creation time of its own: the page derives it from the id.
struct Message {
    Snowflake id;
    Snowflake channel_id;
    Snowflake author_id;
    // As the server holds it; reading checks nothing. The client core cuts a longer text than
    // the server's own bound takes at that bound (client_core/received.hpp).
    std::string content;
    std::optional<std::string> nonce;  // the sender's own mark, echoed back
    std::optional<Timestamp> edited_at;
    std::vector<Attachment> attachments;
    std::vector<Snowflake> mentions;
    // No field of the wire record: the client core's mark on a content it cut at the server's
    // bound (client_core/received.hpp), its length as the server sent it, in characters. Written
    // only into the form the core gives the page, after the record's own keys; never read.
    std::optional<std::uint32_t> full_length;

    friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace protocol::model

template <>
struct protocol::json::Record<protocol::model::Attachment> {
    using Attachment = protocol::model::Attachment;
    static constexpr std::string_view name = "Attachment";
    static constexpr auto fields = std::tuple{
        field("id", &Attachment::id),
        field("filename", &Attachment::filename),
        field("contentType", &Attachment::content_type, In::Optional),
        field("sizeBytes", &Attachment::size_bytes),
        field("width", &Attachment::width, In::Optional),
        field("height", &Attachment::height, In::Optional),
        // Defaulted so that the six-value array form reads; null is none too.
        field("url", &Attachment::url, In::Defaulted, Out::OmitWhenAbsent),
    };
};

template <>
struct protocol::json::Record<protocol::model::Message> {
    using Message = protocol::model::Message;
    static constexpr std::string_view name = "Message";
    static constexpr auto fields = std::tuple{
        field("id", &Message::id),
        field("channelId", &Message::channel_id),
        field("authorId", &Message::author_id),
        field("content", &Message::content),
        field("nonce", &Message::nonce, In::Optional),
        field("editedAt", &Message::edited_at, In::Optional),
        field("attachments", &Message::attachments, In::Defaulted),
        field("mentions", &Message::mentions, In::Defaulted),
    };
    static void write_extra(Writer& w, const Message& m, bool& first) {
        if (!m.full_length) return;
        if (!first) w.raw(',');
        first = false;
        w.key("fullLength");
        Codec<std::uint32_t>::write(w, *m.full_length);
    }
};
