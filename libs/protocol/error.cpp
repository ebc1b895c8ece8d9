/*
 * Converts errors between ApiError, a variant with one alternative per kind of refusal, and
 * ErrorBody, the flat record that travels as JSON. Inbound, a reply body is decoded to an
 * ErrorBody and from_body picks the kind by its numeric code; when decoding fails, the HTTP status
 * alone yields an Unknown. Outbound, body_of visits the variant and fills in code, message and
 * data. The two directions mirror each other, so a new kind needs a branch in body_of, from_body
 * and code().
 */
#include "protocol/error.hpp"

#include <utility>

namespace protocol {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

std::string plan_limit_text(entitlements::LimitKey key) {
    return fmt::format("plan limit reached: {}", entitlements::to_string(key));
}

std::string rate_limit_text(std::uint64_t ms) {
    return fmt::format("rate limited, retry after {} ms", ms);
}

// Shared by both conversions so that a copy and a move write the same body.
template <class Self>
ErrorBody body_of(Self&& kind) {
    using A = ApiError;
    // Self keeps the value category of the argument: a const variant hands out const references to
    // copy from, an rvalue variant hands out rvalues, so the field list and message below are
    // moved.
    return std::visit(
        Overload{
            [](auto&& v) -> ErrorBody {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, A::Validation>) {
                    // The braces fill ErrorBody by position: code, message, retry_after_ms, key,
                    // errors. An empty pair is an absent optional or an empty list.
                    return {A::kValidationCode,
                            "invalid request",
                            {},
                            {},
                            std::forward<decltype(v)>(v).errors};
                } else if constexpr (std::is_same_v<V, A::Unauthorized>) {
                    return {A::kUnauthorizedCode, "unauthorized", {}, {}, {}};
                } else if constexpr (std::is_same_v<V, A::Forbidden>) {
                    return {A::kForbiddenCode, "missing permissions", {}, {}, {}};
                } else if constexpr (std::is_same_v<V, A::PlanLimitReached>) {
                    // The key is written under the name that from_body parses back; without it the
                    // same code would return as Unknown.
                    return {A::kPlanLimitReachedCode,
                            plan_limit_text(v.key),
                            {},
                            std::string(entitlements::to_string(v.key)),
                            {}};
                } else if constexpr (std::is_same_v<V, A::NotFound>) {
                    return {A::kNotFoundCode, "not found", {}, {}, {}};
                } else if constexpr (std::is_same_v<V, A::RateLimited>) {
                    return {A::kRateLimitedCode,
                            rate_limit_text(v.retry_after_ms),
                            v.retry_after_ms,
                            {},
                            {}};
                } else if constexpr (std::is_same_v<V, A::Internal>) {
                    return {A::kInternalCode, "internal server error", {}, {}, {}};
                } else {
                    // A kind added to the variant without a branch above stops the build here
                    // instead of being written as Unknown.
                    static_assert(std::is_same_v<V, A::Unknown>);
                    return {v.code, std::forward<decltype(v)>(v).message, {}, {}, {}};
                }
            },
        },
        std::forward<Self>(kind));
}

}  // namespace

ApiError ApiError::validation(std::string field, std::string message) {
    Validation v;
    v.errors.push_back(FieldError{std::move(field), std::move(message)});
    return v;
}

ApiError ApiError::from_body(ErrorBody body) {
    switch (body.code) {
        case kValidationCode:
            return Validation{std::move(body.errors)};
        case kUnauthorizedCode:
            return Unauthorized{};
        case kForbiddenCode:
            return Forbidden{};
        case kPlanLimitReachedCode:
            // The limit name must be present and recognised. Otherwise control leaves the switch
            // and the result is an Unknown 40301 that keeps the message but not the key, as
            // Unknown has no place for it.
            if (body.key) {
                if (auto key = entitlements::parse_limit_key(*body.key))
                    return PlanLimitReached{*key};
            }
            break;
        case kNotFoundCode:
            return NotFound{};
        case kRateLimitedCode:
            // Tests for presence, not for the number: a delay of 0 still gives RateLimited{0}.
            if (body.retry_after_ms) return RateLimited{*body.retry_after_ms};
            break;
        case kInternalCode:
            return Internal{};
        default:
            break;
    }
    return Unknown{body.code, std::move(body.message)};
}

ApiError ApiError::from_status(std::uint16_t http_status) {
    std::string_view phrase = reason_phrase(http_status);
    // Status 502 becomes code 50200 with "Bad Gateway", and 599, which has no phrase, becomes
    // 59900 with "error". Status 401 gives 40100 but stays an Unknown, so is<Unauthorized>() is
    // false while is_unauthorized() is true.
    return Unknown{static_cast<std::uint32_t>(http_status) * 100,
                   std::string(phrase.empty() ? std::string_view("error") : phrase)};
}

ApiError ApiError::from_reply(std::uint16_t http_status, std::string_view body) {
    // A body that decodes wins outright: the status is not compared with its code, so a 502
    // carrying code 40400 is NotFound. The decoding error itself is dropped.
    if (auto error = from_bytes(body)) return std::move(*error);
    return from_status(http_status);
}

std::expected<ApiError, json::Error> ApiError::from_bytes(std::string_view bytes) {
    return json::from_bytes<ApiError>(bytes);
}

std::expected<ApiError, json::Error> ApiError::from_text(std::string_view text) {
    return json::from_text<ApiError>(text);
}

std::uint32_t ApiError::code() const {
    // std::visit needs one return type from all lambdas, here std::uint32_t, and a match for each
    // kind, so a missing one fails to compile.
    return std::visit(Overload{
                          [](const Validation&) { return kValidationCode; },
                          [](const Unauthorized&) { return kUnauthorizedCode; },
                          [](const Forbidden&) { return kForbiddenCode; },
                          [](const PlanLimitReached&) { return kPlanLimitReachedCode; },
                          [](const NotFound&) { return kNotFoundCode; },
                          [](const RateLimited&) { return kRateLimitedCode; },
                          [](const Internal&) { return kInternalCode; },
                          [](const Unknown& u) { return u.code; },
                      },
                      kind_);
}

ErrorBody ApiError::to_body() const& {
    return body_of(kind_);
}

// Moves the field list or message out: the error keeps its kind, but its text must not be relied
// on afterwards.
ErrorBody ApiError::to_body() && {
    return body_of(std::move(kind_));
}

std::string to_string(const ApiError& error) {
    if (const auto* u = error.get_if<ApiError::Unknown>()) {
        return fmt::format("{} (code {})", u->message, u->code);
    }
    // Spares copying the field list for a text that never shows it.
    if (error.is<ApiError::Validation>()) return "invalid request";
    return error.to_body().message;
}

namespace {
struct Reason {
    std::uint16_t status;
    std::string_view phrase;
};
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
}  // namespace

std::string_view reason_phrase(std::uint16_t http_status) {
    // A linear scan, so the table need not stay sorted. The returned view points at a string
    // literal and stays valid for the whole run.
    for (const auto& r : kReasons) {
        if (r.status == http_status) return r.phrase;
    }
    return {};
}

}  // namespace protocol
