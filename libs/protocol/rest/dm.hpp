// The body that opens a direct or group conversation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::rest {

struct CreateDmRequest {
    std::vector<Snowflake> recipient_ids;
    std::optional<std::string> name;
    friend bool operator==(const CreateDmRequest&, const CreateDmRequest&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::CreateDmRequest> {
    using T = protocol::rest::CreateDmRequest;
    static constexpr std::string_view name = "CreateDmRequest";
    // The order of the fields is also their order in the array form, so moving one changes what
    // such input means. `recipientIds` has no omit flag and is written even when empty; an absent
    // `name` leaves its key out.
    static constexpr auto fields = std::tuple{
        field("recipientIds", &T::recipient_ids),
        field("name", &T::name, In::Optional, Out::OmitWhenAbsent),
    };
};
