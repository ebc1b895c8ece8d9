/*
 * Gives a client error its number, its display text, its diagnostic text and its JSON form. Each
 * text comes from a visit over the variant with one lambda per kind, while the number follows from
 * the variant's index. A server error takes a separate path throughout: its own code, text and
 * body are used, and only the diagnostic form wraps it. The JSON writer at the end builds on
 * `error_info`, which joins code and display text for the client's own kinds.
 */
#include "client_core/error.hpp"

#include "entitlements/limit.hpp"
#include "protocol/json/error.hpp"

namespace client_core {

namespace {

// Merges several lambdas into one visitor by inheriting the call operator of each. `std::visit`
// needs a call for every alternative, so a new kind has to get its lambda in both visits over
// `ClientError` below.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Deduces the base list from the lambdas passed in, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// `ApiError` sits at index 0 and returns before the sum, so client codes start at 10001: `Timeout`
// at index 2 gives 10002, `NoSpace` at index 13 gives 10013. Inserting or reordering alternatives
// in `Kind` would renumber those behind them; a new kind belongs at the end.
std::uint32_t ClientError::code() const {
    if (const auto* api = std::get_if<protocol::ApiError>(&kind_)) return api->code();
    return kClientErrorBase + static_cast<std::uint32_t>(kind_.index());
}

// Kinds with a message put a fixed prefix before it, so `Storage{"disk full"}` reads "storage:
// disk full"; the rest are fixed texts, apart from the close code.
std::string to_string(const ClientError& error) {
    using E = ClientError;
    return std::visit(
        Overload{
            [](const protocol::ApiError& e) { return protocol::to_string(e); },
            [](const E::Network& e) { return "network error: " + e.message; },
            [](E::Timeout) { return std::string("request timed out"); },
            [](E::NotSignedIn) { return std::string("not signed in"); },
            [](const E::InvalidServerUrl& e) { return "invalid server URL: " + e.reason; },
            [](const E::Protocol& e) { return "unexpected server response: " + e.message; },
            [](const E::Storage& e) { return "storage: " + e.message; },
            [](const E::Voice& e) { return "voice: " + e.message; },
            [](const E::Audio& e) { return "audio: " + e.message; },
            [](E::SignedOut) { return std::string("signed out"); },
            [](E::GatewayClosed e) {
                return fmt::format("gateway closed the connection (code {})", e.close_code);
            },
            [](E::NotInVoice) { return std::string("not in voice"); },
            [](const E::TooLarge& e) { return "too large to download: " + e.message; },
            [](const E::NoSpace& e) { return "not enough disk space: " + e.message; },
        },
        error.kind());
}

// Texts from the server go through `debug_quote`, which keeps them distinguishable from the names
// and punctuation around them.
std::string debug_string(const protocol::ApiError& error) {
    using A = protocol::ApiError;
    using protocol::json::debug_quote;
    return std::visit(
        Overload{
            [](const A::Validation& e) {
                std::string out = "Validation([";
                for (std::size_t i = 0; i < e.errors.size(); ++i) {
                    // No separator before the first entry; an empty list comes out as
                    // "Validation([])".
                    if (i) out += ", ";
                    out += "FieldError { field: " + debug_quote(e.errors[i].field) +
                           ", message: " + debug_quote(e.errors[i].message) + " }";
                }
                return out + "])";
            },
            [](A::Unauthorized) { return std::string("Unauthorized"); },
            [](A::Forbidden) { return std::string("Forbidden"); },
            [](A::PlanLimitReached e) {
                return "PlanLimitReached(" + std::string(entitlements::debug_name(e.key)) + ")";
            },
            [](A::NotFound) { return std::string("NotFound"); },
            [](A::RateLimited e) {
                // Doubled braces are fmt's escape for literal ones: a wait of 500 gives
                // "RateLimited { retry_after_ms: 500 }".
                return fmt::format("RateLimited {{ retry_after_ms: {} }}", e.retry_after_ms);
            },
            [](A::Internal) { return std::string("Internal"); },
            [](const A::Unknown& e) {
                return fmt::format("Unknown {{ message: {}, code: {} }}", debug_quote(e.message),
                                   e.code);
            },
        },
        error.kind());
}

std::string debug_string(const ClientError& error) {
    using E = ClientError;
    using protocol::json::debug_quote;
    // Shared by the kinds that carry one text. The lambdas below capture it by reference, which
    // holds because `std::visit` calls them before this function returns.
    auto quoted = [](std::string_view name, const std::string& text) {
        return std::string(name) + "(" + debug_quote(text) + ")";
    };
    return std::visit(
        Overload{
            [](const protocol::ApiError& e) { return "Api(" + debug_string(e) + ")"; },
            [&](const E::Network& e) { return quoted("Network", e.message); },
            [](E::Timeout) { return std::string("Timeout"); },
            [](E::NotSignedIn) { return std::string("NotSignedIn"); },
            [&](const E::InvalidServerUrl& e) { return quoted("InvalidServerUrl", e.reason); },
            [&](const E::Protocol& e) { return quoted("Protocol", e.message); },
            [&](const E::Storage& e) { return quoted("Storage", e.message); },
            [&](const E::Voice& e) { return quoted("Voice", e.message); },
            [&](const E::Audio& e) { return quoted("Audio", e.message); },
            [](E::SignedOut) { return std::string("SignedOut"); },
            [](E::GatewayClosed e) { return fmt::format("GatewayClosed({})", e.close_code); },
            [](E::NotInVoice) { return std::string("NotInVoice"); },
            [&](const E::TooLarge& e) { return quoted("TooLarge", e.message); },
            [&](const E::NoSpace& e) { return quoted("NoSpace", e.message); },
        },
        error.kind());
}

// Both halves treat a server error alike, so its code is never shifted into the client range.
ErrorInfo error_info(const ClientError& error) {
    return {error.code(), to_string(error)};
}

}  // namespace client_core

void protocol::json::Codec<client_core::ClientError>::write(Writer& w,
                                                            const client_core::ClientError& error) {
    // The server's body writer already leaves out the absent optional keys.
    if (const auto* api = error.api()) {
        // Goes through the server's own body form rather than `ErrorInfo`, which has room for code
        // and message only and would drop any further keys.
        Codec<ErrorBody>::write(w, api->to_body());
    } else {
        // A time-out is written with code 10002 and message "request timed out".
        Codec<client_core::ErrorInfo>::write(w, client_core::error_info(error));
    }
}
