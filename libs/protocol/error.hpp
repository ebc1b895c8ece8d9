// The server's error model: the JSON error body of a refused call, and the
// typed error the client reads it into. Client-side checks build the same
// type, so the page sees one error shape whoever refused the request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "entitlements/limit.hpp"
#include "protocol/json/json.hpp"

namespace protocol {

// One refused input field.
struct FieldError {
    std::string field;    // the JSON key or argument name
    std::string message;  // short lower-case reason
    friend bool operator==(const FieldError&, const FieldError&) = default;
};

// The error body as it travels.
struct ErrorBody {
    std::uint32_t code = 0;
    std::string message;
    std::optional<std::uint64_t> retry_after_ms;
    std::optional<std::string> key;
    std::vector<FieldError> errors;
    friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

class ApiError {
  public:
    struct Validation {
        std::vector<FieldError> errors;
        friend bool operator==(const Validation&, const Validation&) = default;
    };
    struct Unauthorized {
        friend bool operator==(Unauthorized, Unauthorized) = default;
    };
    struct Forbidden {
        friend bool operator==(Forbidden, Forbidden) = default;
    };
    struct PlanLimitReached {
        entitlements::LimitKey key;
        friend bool operator==(PlanLimitReached, PlanLimitReached) = default;
    };
    struct NotFound {
        friend bool operator==(NotFound, NotFound) = default;
    };
    struct RateLimited {
        std::uint64_t retry_after_ms = 0;
        friend bool operator==(RateLimited, RateLimited) = default;
    };
    struct Internal {
        friend bool operator==(Internal, Internal) = default;
    };
    // Any other code, or a known code that came without the data it needs;
    // keeps the server's code and message as they came.
    struct Unknown {
        std::uint32_t code = 0;
        std::string message;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    using Kind = std::variant<Validation, Unauthorized, Forbidden, PlanLimitReached, NotFound,
                              RateLimited, Internal, Unknown>;

    static constexpr std::uint32_t kValidationCode = 40000;
    static constexpr std::uint32_t kUnauthorizedCode = 40100;
    static constexpr std::uint32_t kForbiddenCode = 40300;
    static constexpr std::uint32_t kPlanLimitReachedCode = 40301;
    static constexpr std::uint32_t kNotFoundCode = 40400;
    static constexpr std::uint32_t kRateLimitedCode = 42900;
    static constexpr std::uint32_t kInternalCode = 50000;

    // Empty Unknown: only a slot for a decoder to fill.
    ApiError() : kind_(Unknown{}) {}
    template <class K>
    requires std::is_constructible_v<Kind, K&&> ApiError(K&& kind) : kind_(std::forward<K>(kind)) {}

    // A one-field validation error, as the client's own checks report them.
    static ApiError validation(std::string field, std::string message);

    // Decided on `code` alone; a code whose data is missing or unusable (a
    // 40301 without a known limit name, a 42900 without a delay) is Unknown.
    static ApiError from_body(ErrorBody body);

    // What the transport makes of a non-2xx reply: the body read as an error
    // body when it is one, else the status times 100 with its reason phrase.
    static ApiError from_reply(std::uint16_t http_status, std::string_view body);
    // The Unknown built from the status alone.
    static ApiError from_status(std::uint16_t http_status);

    // Readers over bytes (valid UTF-8 required) and text: one error body,
    // converted, then nothing but whitespace.
    static std::expected<ApiError, json::Error> from_bytes(std::string_view bytes);
    static std::expected<ApiError, json::Error> from_text(std::string_view text);

    const Kind& kind() const { return kind_; }
    template <class K>
    const K* get_if() const {
        return std::get_if<K>(&kind_);
    }
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind_);
    }

    std::uint32_t code() const;
    // A session check: compares the code, so an unauthorized reply without a
    // JSON body (Unknown 40100) counts as well.
    bool is_unauthorized() const { return code() == kUnauthorizedCode; }

    // The body written toward the page: the named kinds carry their fixed
    // text, only Unknown passes the server's message on.
    ErrorBody to_body() const&;
    ErrorBody to_body() &&;

    friend bool operator==(const ApiError&, const ApiError&) = default;

  private:
    Kind kind_;
};

// Display text: "not found", "plan limit reached: max_bots", "Bad Gateway (code 50200)".
std::string to_string(const ApiError& error);

// The standard reason phrase of an HTTP status, empty when it has none.
std::string_view reason_phrase(std::uint16_t http_status);

}  // namespace protocol

template <>
struct protocol::json::Record<protocol::FieldError> {
    static constexpr std::string_view name = "FieldError";
    static constexpr auto fields = std::tuple{
        field("field", &FieldError::field),
        field("message", &FieldError::message),
    };
};

// The three trailing keys are Defaulted so that a short array form may leave
// them off; a null there still reads as none.
template <>
struct protocol::json::Record<protocol::ErrorBody> {
    static constexpr std::string_view name = "ErrorBody";
    static constexpr auto fields = std::tuple{
        field("code", &ErrorBody::code),
        field("message", &ErrorBody::message),
        field("retryAfterMs", &ErrorBody::retry_after_ms, In::Defaulted, Out::OmitWhenAbsent),
        field("key", &ErrorBody::key, In::Defaulted, Out::OmitWhenAbsent),
        field("errors", &ErrorBody::errors, In::Defaulted, Out::OmitWhenEmpty),
    };
};

// An ApiError travels as its error body, on every path.
template <>
struct protocol::json::Codec<protocol::ApiError> {
    static std::string expected() { return Codec<ErrorBody>::expected(); }
    static Status read(Reader& r, ApiError& out) {
        ErrorBody body;
        KESTRO_JSON_TRY(Codec<ErrorBody>::read(r, body));
        out = ApiError::from_body(std::move(body));
        return Status::success();
    }
    static Status read(const Value& v, Mode m, ApiError& out) {
        ErrorBody body;
        KESTRO_JSON_TRY(Codec<ErrorBody>::read(v, m, body));
        out = ApiError::from_body(std::move(body));
        return Status::success();
    }
    static void write(Writer& w, const ApiError& v) { Codec<ErrorBody>::write(w, v.to_body()); }
};

template <>
struct fmt::formatter<protocol::ApiError> : fmt::formatter<std::string_view> {
    auto format(const protocol::ApiError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(protocol::to_string(e), ctx);
    }
};
