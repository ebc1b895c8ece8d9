// Bodies of the two calls that open a session: sign-in and registration.
// Requests are only written; the reply is only read, and its token stays in
// the client core (the page receives the signed-in user alone).
#pragma once

#include <optional>
#include <string>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/model/user.hpp"
#include "protocol/rest/secret.hpp"
#include "protocol/timestamp.hpp"

namespace protocol::rest {

struct LoginRequest {
    std::string username;
    Password password;
    friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

struct RegisterRequest {
    std::string username;
    std::optional<std::string> email;
    Password password;
    std::optional<std::string> display_name;
    std::optional<std::string> invite_code;
    friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

// The reply of both calls. The token becomes the session's bearer token.
struct AuthResponse {
    Secret token;
    model::User user;
    Timestamp expires_at;
    friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::LoginRequest> {
    using T = protocol::rest::LoginRequest;
    static constexpr std::string_view name = "LoginRequest";
    static constexpr auto fields = std::tuple{
        field("username", &T::username),
        field("password", &T::password),
    };
};

template <>
struct protocol::json::Record<protocol::rest::RegisterRequest> {
    using T = protocol::rest::RegisterRequest;
    static constexpr std::string_view name = "RegisterRequest";
    static constexpr auto fields = std::tuple{
        field("username", &T::username),
        field("email", &T::email, In::Optional, Out::OmitWhenAbsent),
        field("password", &T::password),
        field("displayName", &T::display_name, In::Optional),
        field("inviteCode", &T::invite_code, In::Optional, Out::OmitWhenAbsent),
    };
};

template <>
struct protocol::json::Record<protocol::rest::AuthResponse> {
    using T = protocol::rest::AuthResponse;
    static constexpr std::string_view name = "AuthResponse";
    static constexpr auto fields = std::tuple{
        field("token", &T::token),
        field("user", &T::user),
        field("expiresAt", &T::expires_at),
    };
};
