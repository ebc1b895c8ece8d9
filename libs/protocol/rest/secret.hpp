// Texts that must never reach a log or an error: session tokens, passwords,
// bot tokens, room tokens and ICE credentials. The wire form is the plain
// JSON string; every debug and log form shows a redaction instead.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "protocol/json/codec.hpp"

namespace protocol::rest {

inline constexpr std::string_view kRedacted = "<redacted>";

class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}

    // The text itself, for the one place that needs it (a request header, the
    // media-server connection, the page's reply). Named so that a use stands out.
    const std::string& expose() const { return text_; }
    bool empty() const { return text_.empty(); }

    friend bool operator==(const Secret&, const Secret&) = default;

  private:
    std::string text_;
};

// The sign-in password: a secret of its own type so that a login body cannot
// carry a token by mistake.
class Password : public Secret {
  public:
    using Secret::Secret;
    friend bool operator==(const Password&, const Password&) = default;
};

inline std::string debug_string(const Secret&) {
    return std::string(kRedacted);
}
inline std::string debug_string(const Password&) {
    return "Password(<redacted>)";
}

}  // namespace protocol::rest

template <>
struct fmt::formatter<protocol::rest::Secret> : fmt::formatter<std::string_view> {
    auto format(const protocol::rest::Secret&, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(protocol::rest::kRedacted, ctx);
    }
};

template <>
struct fmt::formatter<protocol::rest::Password> : fmt::formatter<std::string_view> {
    auto format(const protocol::rest::Password&, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format("Password(<redacted>)", ctx);
    }
};

namespace protocol::json {

// Read and written as the plain string, like any text.
template <class S>
struct SecretCodec {
    static std::string expected() { return Codec<std::string>::expected(); }
    static Status read(Reader& r, S& out) {
        std::string text;
        KESTRO_JSON_TRY(Codec<std::string>::read(r, text));
        out = S(std::move(text));
        return Status::success();
    }
    static Status read(const Value& v, Mode m, S& out) {
        std::string text;
        KESTRO_JSON_TRY(Codec<std::string>::read(v, m, text));
        out = S(std::move(text));
        return Status::success();
    }
    static void write(Writer& w, const S& v) { w.string(v.expose()); }
};

template <>
struct Codec<rest::Secret> : SecretCodec<rest::Secret> {};
template <>
struct Codec<rest::Password> : SecretCodec<rest::Password> {};

}  // namespace protocol::json
