// What every REST route of the fake chat server shares: request records read from the body,
// and replies written as a record or as the server's error body with the status its code names.
#pragma once

#include <expected>

#include "protocol/error.hpp"
#include "protocol/json/json.hpp"
#include "support/fake_server.hpp"

namespace kestro::test::rest_reply {

inline int status_of(const protocol::ApiError& e) {
    int status = static_cast<int>(e.code() / 100);
    return status >= 400 && status < 600 ? status : 500;
}

inline Reply error_reply(const protocol::ApiError& e) {
    return Reply::json(status_of(e), protocol::json::to_json(e.to_body()));
}

inline Reply not_found() {
    return error_reply(protocol::ApiError::NotFound{});
}

template <class T>
Reply ok(const T& value, int status = 200) {
    return Reply::json(status, protocol::json::to_json(value));
}

template <class T>
Reply from_result(const std::expected<T, protocol::ApiError>& r) {
    return r ? ok(*r) : error_reply(r.error());
}

// A result without a value: 204.
inline Reply from_result(const std::expected<void, protocol::ApiError>& r) {
    return r ? Reply::empty(204) : error_reply(r.error());
}

template <class T>
std::expected<T, protocol::ApiError> decode(const RecordedRequest& req) {
    auto v = protocol::json::from_bytes<T>(req.body);
    if (!v) return std::unexpected(protocol::ApiError::validation("body", v.error().text()));
    return std::move(*v);
}

}  // namespace kestro::test::rest_reply
