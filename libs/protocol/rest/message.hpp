// Message bodies: sending (built by the outbox) and editing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::rest {

struct CreateMessageRequest {
    std::string content;
    // Echoed by the server in the created message, so the outbox can match it.
    std::optional<std::string> nonce;
    // Empty means no attachments, and the key is then left out of the body.
    std::vector<Snowflake> attachment_ids;
    friend bool operator==(const CreateMessageRequest&, const CreateMessageRequest&) = default;
};

// An edit carries the text alone, so attachments cannot be changed through this body.
struct UpdateMessageRequest {
    std::string content;
    friend bool operator==(const UpdateMessageRequest&, const UpdateMessageRequest&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::CreateMessageRequest> {
    using T = protocol::rest::CreateMessageRequest;
    static constexpr std::string_view name = "CreateMessageRequest";
    // Without an omit flag an absent `nonce` is still written, as null, unlike an empty
    // `attachmentIds`. That last field is defaulted, so an array may stop after two values, and an
    // object without the key reads as an empty list.
    static constexpr auto fields = std::tuple{
        field("content", &T::content),
        field("nonce", &T::nonce, In::Optional),
        field("attachmentIds", &T::attachment_ids, In::Defaulted, Out::OmitWhenEmpty),
    };
};

template <>
struct protocol::json::Record<protocol::rest::UpdateMessageRequest> {
    using T = protocol::rest::UpdateMessageRequest;
    static constexpr std::string_view name = "UpdateMessageRequest";
    // `content` is required when read and always written, even as an empty string.
    static constexpr auto fields = std::tuple{field("content", &T::content)};
};
