// The one error type of the client core: the server's ApiError passed through unchanged, or one
// of the core's own kinds with the fixed codes 10001 to 10013. Toward the page every error is a
// small {code, message, ...} object; the shell reuses ErrorInfo for its own codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "protocol/error.hpp"
#include "protocol/json/json.hpp"

namespace client_core {

// A plain code and text, the page's form of a client-side error.
struct ErrorInfo {
    std::uint32_t code = 0;
    std::string message;
    friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

class ClientError {
  public:
    struct Network {  // transport failure other than a time-out; never holds the URL
        std::string message;
        friend bool operator==(const Network&, const Network&) = default;
    };
    struct Timeout {
        friend bool operator==(Timeout, Timeout) = default;
    };
    struct NotSignedIn {
        friend bool operator==(NotSignedIn, NotSignedIn) = default;
    };
    struct InvalidServerUrl {
        std::string reason;
        friend bool operator==(const InvalidServerUrl&, const InvalidServerUrl&) = default;
    };
    struct Protocol {  // a body that could not be written or read as the expected JSON
        std::string message;
        friend bool operator==(const Protocol&, const Protocol&) = default;
    };
    struct Storage {
        std::string message;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    struct Voice {
        std::string message;
        friend bool operator==(const Voice&, const Voice&) = default;
    };
    struct Audio {
        std::string message;
        friend bool operator==(const Audio&, const Audio&) = default;
    };
    struct SignedOut {  // the session ended while the operation was pending
        friend bool operator==(SignedOut, SignedOut) = default;
    };
    struct GatewayClosed {  // a close code that ends the session
        std::uint16_t close_code = 0;
        friend bool operator==(GatewayClosed, GatewayClosed) = default;
    };
    struct NotInVoice {
        friend bool operator==(NotInVoice, NotInVoice) = default;
    };
    // A download refused for its size: larger than any download may be, or than the downloads
    // under way leave room for.
    struct TooLarge {
        std::string message;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct NoSpace {  // a download the disk of its folder cannot hold
        std::string message;
        friend bool operator==(const NoSpace&, const NoSpace&) = default;
    };

    // The alternatives' order fixes the client-side codes: 10000 plus the position after Api.
    using Kind = std::variant<protocol::ApiError, Network, Timeout, NotSignedIn, InvalidServerUrl,
                              Protocol, Storage, Voice, Audio, SignedOut, GatewayClosed, NotInVoice,
                              TooLarge, NoSpace>;

    // Only a slot for a writer to fill; real errors name their kind.
    ClientError() : kind_(NotSignedIn{}) {}
    template <class K>
    requires std::is_constructible_v<Kind, K&&> ClientError(K&& kind)
        : kind_(std::forward<K>(kind)) {}

    static ClientError network(std::string message) { return Network{std::move(message)}; }
    static ClientError invalid_server_url(std::string reason) {
        return InvalidServerUrl{std::move(reason)};
    }
    static ClientError protocol(std::string message) { return Protocol{std::move(message)}; }
    static ClientError storage(std::string message) { return Storage{std::move(message)}; }
    static ClientError voice(std::string message) { return Voice{std::move(message)}; }
    static ClientError audio(std::string message) { return Audio{std::move(message)}; }
    static ClientError gateway_closed(std::uint16_t code) { return GatewayClosed{code}; }
    static ClientError too_large(std::string message) { return TooLarge{std::move(message)}; }
    static ClientError no_space(std::string message) { return NoSpace{std::move(message)}; }

    const Kind& kind() const { return kind_; }
    template <class K>
    const K* get_if() const {
        return std::get_if<K>(&kind_);
    }
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind_);
    }
    // The server's error, when this is one.
    const protocol::ApiError* api() const { return std::get_if<protocol::ApiError>(&kind_); }

    std::uint32_t code() const;

    friend bool operator==(const ClientError&, const ClientError&) = default;

  private:
    Kind kind_;
};

inline constexpr std::uint32_t kClientErrorBase = 10000;

// Display text: "request timed out", "gateway closed the connection (code 4001)"; Api shows the
// ApiError's own text.
std::string to_string(const ClientError& error);

// Diagnostic form, shown only after a start-up failure: `Timeout`, `Network("reset")`,
// `GatewayClosed(4001)`, `Api(NotFound)`.
std::string debug_string(const ClientError& error);
std::string debug_string(const protocol::ApiError& error);

// The code and Display text of a client-side kind; for Api the ApiError's code and text.
ErrorInfo error_info(const ClientError& error);

}  // namespace client_core

template <>
struct protocol::json::Record<client_core::ErrorInfo> {
    using ErrorInfo = client_core::ErrorInfo;
    static constexpr std::string_view name = "ErrorInfo";
    static constexpr auto fields = std::tuple{
        field("code", &ErrorInfo::code),
        field("message", &ErrorInfo::message),
    };
};

// Written only: the page never sends a ClientError back.
template <>
struct protocol::json::Codec<client_core::ClientError> {
    static std::string expected() { return "a client error"; }
    static void write(Writer& w, const client_core::ClientError& error);
};

template <>
struct fmt::formatter<client_core::ClientError> : fmt::formatter<std::string_view> {
    auto format(const client_core::ClientError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(client_core::to_string(e), ctx);
    }
};
