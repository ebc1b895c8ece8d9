// The friend request body: the account name of the user asked.
#pragma once

#include <string>

#include "protocol/json/record.hpp"

namespace protocol::rest {

struct FriendRequest {
    std::string username;
    friend bool operator==(const FriendRequest&, const FriendRequest&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::FriendRequest> {
    using T = protocol::rest::FriendRequest;
    static constexpr std::string_view name = "FriendRequest";
    static constexpr auto fields = std::tuple{field("username", &T::username)};
};
