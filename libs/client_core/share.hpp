// Screen-share records of the core as the page sees them: the own share's state, the sources
// offered for sharing, a start request with its choices, and the reply of a started share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/json/record.hpp"

namespace client_core {

// Width and height are the share's encode size; both null while nothing is shared.
struct ShareState {
    bool sharing = false;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    friend bool operator==(const ShareState&, const ShareState&) = default;
};

namespace share {

enum class ShareSourceKind : std::uint8_t { Screen, Window };
enum class ShareResolutionCap : std::uint8_t { Auto, P720, P1080, P1440, P2160, Source };
enum class ShareContent : std::uint8_t { Motion, Detail };
enum class ShareAudioChoice : std::uint8_t { None, App, System };

// One shareable screen or window. A screen has a size and no app; a window the reverse.
struct ShareSource {
    std::string id;  // the capturer's id in decimal digits
    std::string title;
    std::optional<std::string> app;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    ShareSourceKind kind = ShareSourceKind::Screen;
    bool primary = false;
    // A window of Kestro itself (its process or one it started): the share takes no sound
    // from it. Written only when true.
    bool own = false;
    friend bool operator==(const ShareSource&, const ShareSource&) = default;
};

// The reply of a started share: its encode size and whether stream audio goes out.
struct ShareSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool audio = false;
    friend bool operator==(const ShareSize&, const ShareSize&) = default;
};

// A start request with every choice filled in.
struct StartShare {
    std::string source_id;
    std::uint32_t fps = 0;
    ShareSourceKind kind = ShareSourceKind::Screen;
    ShareContent content = ShareContent::Motion;
    bool cursor = true;
    ShareAudioChoice audio = ShareAudioChoice::App;
    ShareResolutionCap resolution = ShareResolutionCap::Auto;
};

}  // namespace share

}  // namespace client_core

template <>
struct protocol::json::Record<client_core::ShareState> {
    using ShareState = client_core::ShareState;
    static constexpr std::string_view name = "ShareState";
    static constexpr auto fields = std::tuple{
        field("sharing", &ShareState::sharing),
        field("width", &ShareState::width, In::Optional),
        field("height", &ShareState::height, In::Optional),
    };
};

template <>
struct protocol::json::EnumNames<client_core::share::ShareSourceKind> {
    static constexpr std::array<std::string_view, 2> names = {"screen", "window"};
};

template <>
struct protocol::json::EnumNames<client_core::share::ShareResolutionCap> {
    static constexpr std::array<std::string_view, 6> names = {"auto",  "720p",  "1080p",
                                                              "1440p", "2160p", "source"};
};

template <>
struct protocol::json::EnumNames<client_core::share::ShareContent> {
    static constexpr std::array<std::string_view, 2> names = {"motion", "detail"};
};

template <>
struct protocol::json::EnumNames<client_core::share::ShareAudioChoice> {
    static constexpr std::array<std::string_view, 3> names = {"none", "app", "system"};
};

template <>
struct protocol::json::Record<client_core::share::ShareSource> {
    using S = client_core::share::ShareSource;
    static constexpr std::string_view name = "ShareSource";
    static constexpr auto fields = std::tuple{
        field("kind", &S::kind),
        field("id", &S::id),
        field("title", &S::title),
        field("primary", &S::primary),
        field("width", &S::width, In::Optional, Out::OmitWhenAbsent),
        field("height", &S::height, In::Optional, Out::OmitWhenAbsent),
        field("app", &S::app, In::Optional, Out::OmitWhenAbsent),
        field("own", &S::own, In::Defaulted, Out::OmitWhenFalse),
    };
};

template <>
struct protocol::json::Record<client_core::share::ShareSize> {
    using S = client_core::share::ShareSize;
    static constexpr std::string_view name = "ShareSize";
    static constexpr auto fields = std::tuple{
        field("width", &S::width),
        field("height", &S::height),
        field("audio", &S::audio),
    };
};
