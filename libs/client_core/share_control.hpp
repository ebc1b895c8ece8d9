// Screen-share control of the core: the page's share requests checked and mapped onto the media
// engine's options, the share started in the current voice room and kept in the voice state,
// stopped on request or when its capture ends by itself, and the sources listed and previewed.
//
// Threading: start and stop run on the core's io threads under the voice operation lock and do
// their blocking work (the first-frame wait, joining the capture, unpublishing) on the blocking
// pool. `sources` and `preview` block and belong on the blocking pool too.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/share.hpp"
#include "media_engine/capture/capture.hpp"
#include "media_engine/capture/share.hpp"

namespace client_core {

class Inner;

namespace share {

namespace me_share = media_engine::video::share;

// --- Pure rules.

// An unsigned 64-bit decimal number with one optional leading "+"; nothing else.
std::optional<std::uint64_t> parse_source_id(std::string_view text);
// The media engine's options for a request: 15 fps below 23, else 31; a 720 cap for "720p" and
// 1080 for every other choice. A source id that is not a number is the validation error of
// "sourceId".
std::expected<me_share::ShareOptions, protocol::ApiError> options(const StartShare& request);
// Standard Base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);

// The engine's sources for the page, in order, each with the details `details_of` finds.
using DetailsOf = std::function<me_share::SourceDetails(bool window, std::uint64_t id)>;
std::vector<ShareSource> sources(const std::vector<me_share::ShareSource>& listed,
                                 const DetailsOf& details_of);

// --- On the system (blocking).

// Every screen, then every window, with their details; empty without a display.
std::vector<ShareSource> list_sources();
// A JPEG data URL of the source within 384 x 216; none for a bad id or a source without a
// picture.
std::optional<std::string> preview(bool window, std::string_view source_id);

// --- The own share.

// Starts a share in the current voice room, replacing a running one (stopped first, without a
// "shareState" for it). Validation errors come back before anything else; NotInVoice without
// a session; a media failure as a voice error.
boost::asio::awaitable<std::expected<ShareSize, ClientError>> start_screen_share(
    std::shared_ptr<Inner> self, StartShare request);
// Stops the running share and tells the page; nothing happens when none runs.
boost::asio::awaitable<void> stop_screen_share(std::shared_ptr<Inner> self);
// Stops a share taken out of the voice state: capture, then stream audio, then "screen".
boost::asio::awaitable<void> stop_share(std::shared_ptr<Inner> self,
                                        std::shared_ptr<me_share::ScreenShare> share);

}  // namespace share

}  // namespace client_core
