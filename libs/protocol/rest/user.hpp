// The profile patch the page composes: display name and bio can be kept,
// cleared or set; avatar and banner can only be removed here (images go up
// through their own calls).
#pragma once

#include <string>

#include "protocol/json/record.hpp"

namespace protocol::rest {

struct UpdateMeRequest {
    json::Patch<std::string> display_name;
    json::Patch<std::string> bio;
    bool clear_avatar = false;
    bool clear_banner = false;
    friend bool operator==(const UpdateMeRequest&, const UpdateMeRequest&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::UpdateMeRequest> {
    using T = protocol::rest::UpdateMeRequest;
    static constexpr std::string_view name = "UpdateMeRequest";
    static constexpr auto fields = std::tuple{
        field("displayName", &T::display_name, In::Defaulted, Out::OmitWhenAbsent),
        field("bio", &T::bio, In::Defaulted, Out::OmitWhenAbsent),
        field("clearAvatar", &T::clear_avatar, In::Defaulted, Out::OmitWhenFalse),
        field("clearBanner", &T::clear_banner, In::Defaulted, Out::OmitWhenFalse),
    };
};
