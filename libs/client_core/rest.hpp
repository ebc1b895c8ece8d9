// The client core's handle on the server's REST API: a base address, an optional bearer token
// and the process's shared HTTP client. Every REST call goes through `Rest::send` or one of the
// wrappers here; transport failures and error replies become ClientErrors in one place.
//
// Threading: a Rest is a cheap value (two texts and a shared handle); copies are independent and
// may be used from any task at once. Each call copies the Rest it was made on, so the awaitable
// may outlive the object. No call keeps state or retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/events.hpp"
#include "client_core/received.hpp"
#include "client_core/upload_bytes.hpp"
#include "platform/http.hpp"
#include "protocol/error.hpp"
#include "protocol/json/json.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/voice.hpp"
#include "protocol/rest/secret.hpp"
#include "protocol/rest/voice.hpp"
#include "protocol/snowflake.hpp"

namespace client_core::rest {

using platform::http::Method;

// An image to set as the own avatar or banner.
struct Image {
    std::string content_type;
    std::string bytes;
};

// A transport failure as the caller sees it: Timeout for any time-out, otherwise Network with
// the HTTP client's fixed description (which never holds the URL or the token).
ClientError network_error(const platform::http::TransportError& failure);

// The server's error read from a whole reply body; any other body gives the Unknown error of
// status × 100 with the status's reason phrase, or "error".
protocol::ApiError error_from_response(std::uint16_t status, std::string_view body);

// One path segment from user input: every byte but A-Z, a-z, 0-9 and "-._~" as "%XX".
std::string segment(std::string_view text);

// The upload's own time-out: 60 s plus one second per whole 64 KiB.
std::chrono::seconds upload_timeout(std::uint64_t total_bytes);

class Rest {
  public:
    using Bytes = std::string;
    template <class T>
    using Result = boost::asio::awaitable<std::expected<T, ClientError>>;

    // `base` as normalize_server_url gives it.
    Rest(std::string base, std::optional<protocol::rest::Secret> token,
         std::shared_ptr<platform::http::HttpClient> http);

    const std::string& base() const { return base_; }
    const std::optional<protocol::rest::Secret>& token() const { return token_; }
    const std::shared_ptr<platform::http::HttpClient>& http() const { return http_; }

    // `path` begins with "/v1/" and is appended to the base as it is. A body is JSON; without
    // one neither a body nor a Content-Type is sent. Returns the reply body of a 2xx reply.
    Result<Bytes> send(Method method, std::string path,
                       std::optional<Bytes> body = std::nullopt) const;

    // The reply read as `Reply`, its messages held to the length bound (received.hpp); an
    // unreadable reply is a Protocol error.
    template <class Reply>
    Result<Reply> json(Method method, std::string path) const {
        return decode<Reply>(send(method, std::move(path)));
    }
    template <class Reply, class Body>
    Result<Reply> json(Method method, std::string path, const Body& body) const {
        return decode<Reply>(send(method, std::move(path), write_body(body)));
    }

    // The reply body is read and dropped.
    Result<void> no_content(Method method, std::string path) const {
        return drop(send(method, std::move(path)));
    }
    template <class Body>
    Result<void> no_content(Method method, std::string path, const Body& body) const {
        return drop(send(method, std::move(path), write_body(body)));
    }

    // PATCH /v1/guilds/{guild}/voice-states/@me.
    Result<protocol::model::VoiceState> update_voice_state(
        protocol::Snowflake guild_id, const protocol::rest::UpdateVoiceStateRequest& patch) const;

    // An image: PUT of its bytes with its Content-Type and a 120 s time-out; none: DELETE.
    template <class Reply>
    Result<Reply> put_image(std::string path, std::optional<Image> image) const {
        return decode<Reply>(put_image_bytes(std::move(path), std::move(image)));
    }

    // POST /v1/channels/{channel}/attachments, streamed in 64 KiB pieces; progress goes to
    // `events` as uploadProgress about once per hundredth of the file and always at the end.
    Result<protocol::model::Attachment> upload_attachment(protocol::Snowflake channel_id,
                                                          std::string file_name,
                                                          std::string content_type,
                                                          UploadBytes bytes, std::string upload_id,
                                                          std::shared_ptr<EventHub> events) const;

  private:
    template <class Body>
    static Bytes write_body(const Body& body) {
        // The empty payload is written as JSON null.
        if constexpr (std::is_same_v<Body, std::monostate> ||
                      std::is_same_v<Body, std::nullptr_t>) {
            return "null";
        } else {
            return protocol::json::to_json(body);
        }
    }

    template <class Reply>
    static Result<Reply> decode(Result<Bytes> reply) {
        auto bytes = co_await std::move(reply);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        auto parsed = protocol::json::from_bytes<Reply>(*bytes);
        if (!parsed) co_return std::unexpected(ClientError::protocol(parsed.error().text()));
        received::hold_to_bound(*parsed);
        co_return std::move(*parsed);
    }

    static Result<void> drop(Result<Bytes> reply);

    Result<Bytes> put_image_bytes(std::string path, std::optional<Image> image) const;

    std::string base_;
    std::optional<protocol::rest::Secret> token_;
    std::shared_ptr<platform::http::HttpClient> http_;
};

}  // namespace client_core::rest
