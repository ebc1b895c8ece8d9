// A direct-message conversation outside any guild, one-to-one or a group.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/model/user.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::model {

struct DmChannel {
    Snowflake id;
    std::vector<User> recipients;  // the signed-in user included
    std::optional<Snowflake> owner_id;
    std::optional<std::string> name;
    std::optional<Snowflake> last_message_id;

    // Recipients compare in sequence, so the same users in a different order make two channels
    // unequal.
    friend bool operator==(const DmChannel&, const DmChannel&) = default;
};

}  // namespace protocol::model

template <>
struct protocol::json::Record<protocol::model::DmChannel> {
    using DmChannel = protocol::model::DmChannel;
    static constexpr std::string_view name = "DmChannel";
    // Binds each JSON key to its member. The generic debug form derives its labels from these
    // keys, lastMessageId giving last_message_id, so a key should remain the camelCase form of its
    // member's name. The std::optional members are the ones marked In::Optional.
    static constexpr auto fields = std::tuple{
        field("id", &DmChannel::id),
        field("recipients", &DmChannel::recipients),
        field("ownerId", &DmChannel::owner_id, In::Optional),
        field("name", &DmChannel::name, In::Optional),
        field("lastMessageId", &DmChannel::last_message_id, In::Optional),
    };
};
