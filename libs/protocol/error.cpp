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
    return std::visit(
        Overload{
            [](auto&& v) -> ErrorBody {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, A::Validation>) {
                    return {A::kValidationCode, "invalid request", {}, {},
                            std::forward<decltype(v)>(v).errors};
                } else if constexpr (std::is_same_v<V, A::Unauthorized>) {
                    return {A::kUnauthorizedCode, "unauthorized", {}, {}, {}};
                } else if constexpr (std::is_same_v<V, A::Forbidden>) {
                    return {A::kForbiddenCode, "missing permissions", {}, {}, {}};
                } else if constexpr (std::is_same_v<V, A::PlanLimitReached>) {
                    return {A::kPlanLimitReachedCode, plan_limit_text(v.key), {},
                            std::string(entitlements::to_string(v.key)), {}};
                } else if constexpr (std::is_same_v<V, A::NotFound>) {
                    return {A::kNotFoundCode, "not found", {}, {}, {}};
                } else if constexpr (std::is_same_v<V, A::RateLimited>) {
                    return {A::kRateLimitedCode, rate_limit_text(v.retry_after_ms),
                            v.retry_after_ms, {}, {}};
                } else if constexpr (std::is_same_v<V, A::Internal>) {
                    return {A::kInternalCode, "internal server error", {}, {}, {}};
                } else {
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
        case kValidationCode: return Validation{std::move(body.errors)};
        case kUnauthorizedCode: return Unauthorized{};
        case kForbiddenCode: return Forbidden{};
        case kPlanLimitReachedCode:
            if (body.key) {
                if (auto key = entitlements::parse_limit_key(*body.key)) return PlanLimitReached{*key};
            }
            break;
        case kNotFoundCode: return NotFound{};
        case kRateLimitedCode:
            if (body.retry_after_ms) return RateLimited{*body.retry_after_ms};
            break;
        case kInternalCode: return Internal{};
        default: break;
    }
    return Unknown{body.code, std::move(body.message)};
}

ApiError ApiError::from_status(std::uint16_t http_status) {
    std::string_view phrase = reason_phrase(http_status);
    return Unknown{static_cast<std::uint32_t>(http_status) * 100,
                   std::string(phrase.empty() ? std::string_view("error") : phrase)};
}

ApiError ApiError::from_reply(std::uint16_t http_status, std::string_view body) {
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
    return std::visit(
        Overload{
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

ErrorBody ApiError::to_body() const& { return body_of(kind_); }

ErrorBody ApiError::to_body() && { return body_of(std::move(kind_)); }

std::string to_string(const ApiError& error) {
    if (const auto* u = error.get_if<ApiError::Unknown>()) {
        return fmt::format("{} (code {})", u->message, u->code);
    }
    // Spares copying the field list for a text that never shows it.
    if (error.is<ApiError::Validation>()) return "invalid request";
    return error.to_body().message;
}

std::string_view reason_phrase(std::uint16_t http_status) {
    switch (http_status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

}  // namespace protocol
