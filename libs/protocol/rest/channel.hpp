// Channel create and update requests, composed by the page and read from its
// argument tree. Creation sends every key (null for what is left out); an
// update sends only what changes, and can clear the parent and the topic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/channel.hpp"
#include "protocol/model/overwrite.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::rest {

struct CreateChannelRequest {
    model::ChannelKind kind = model::ChannelKind::Text;
    std::string name;
    std::optional<Snowflake> parent_id;
    std::optional<std::int32_t> position;
    std::optional<std::string> topic;
    std::optional<model::VoiceSettings> voice;
    std::optional<std::vector<model::PermissionOverwrite>> permission_overwrites;
    friend bool operator==(const CreateChannelRequest&, const CreateChannelRequest&) = default;
};

// Absent and null both keep, except for the two patch fields, where null
// clears (the channel goes to the top level, or loses its topic).
struct UpdateChannelRequest {
    std::optional<std::string> name;
    json::Patch<Snowflake> parent_id;
    std::optional<std::int32_t> position;
    json::Patch<std::string> topic;
    std::optional<model::VoiceSettings> voice;
    std::optional<std::vector<model::PermissionOverwrite>> permission_overwrites;
    friend bool operator==(const UpdateChannelRequest&, const UpdateChannelRequest&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::CreateChannelRequest> {
    using T = protocol::rest::CreateChannelRequest;
    static constexpr std::string_view name = "CreateChannelRequest";
    // Defaulted: the array form may stop after `kind` and `name`.
    static constexpr auto fields = std::tuple{
        field("kind", &T::kind),
        field("name", &T::name),
        field("parentId", &T::parent_id, In::Defaulted),
        field("position", &T::position, In::Defaulted),
        field("topic", &T::topic, In::Defaulted),
        field("voice", &T::voice, In::Defaulted),
        field("permissionOverwrites", &T::permission_overwrites, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::rest::UpdateChannelRequest> {
    using T = protocol::rest::UpdateChannelRequest;
    static constexpr std::string_view name = "UpdateChannelRequest";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, In::Defaulted, Out::OmitWhenAbsent),
        field("parentId", &T::parent_id, In::Defaulted, Out::OmitWhenAbsent),
        field("position", &T::position, In::Defaulted, Out::OmitWhenAbsent),
        field("topic", &T::topic, In::Defaulted, Out::OmitWhenAbsent),
        field("voice", &T::voice, In::Defaulted, Out::OmitWhenAbsent),
        field("permissionOverwrites", &T::permission_overwrites, In::Defaulted,
              Out::OmitWhenAbsent),
    };
};
