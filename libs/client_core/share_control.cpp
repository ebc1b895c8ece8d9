/*
 * Starts, stops and lists screen shares on top of me_share, and turns its types into the records
 * the page uses. The current share lives in the core's VoiceHolder next to the voice session.
 * Start, stop and the handling of a capture that ended by itself each take the voice operation
 * lock first, then swap the share out of the holder, so one share is taken down only once. Calls
 * that may block, such as starting, stopping and dropping a share, go to the blocking pool, and
 * state events are emitted while the operation lock is still held, which keeps them in order.
 */
#include "client_core/share_control.hpp"

#include <utility>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client_core/inner.hpp"
#include "client_core/runtime.hpp"
#include "media_engine/voice.hpp"
#include "protocol/json/u64_string.hpp"
#include "protocol/snowflake.hpp"

namespace client_core::share {

namespace asio = boost::asio;
using me_share::ScreenShare;

namespace {

// The bounds handed to the preview encoder, in a ratio of 16 to 9.
constexpr std::uint32_t kPreviewWidth = 384;
constexpr std::uint32_t kPreviewHeight = 216;

void emit(Inner& inner, ShareState state) {
    inner.events.emit(ClientEvent{std::move(state)});
}

// Runs on the blocking pool: dropping a share joins its capture thread.
asio::awaitable<void> drop_share(std::shared_ptr<Inner> self, std::shared_ptr<ScreenShare> share) {
    auto work = [share = std::move(share)]() mutable {
        share.reset();
        return true;
    };
    (void)co_await self->runtime->on_blocking(std::move(work));
}

// The capture of the share in `slot` ended by itself (its window closed): it is stopped as the
// stop command would, unless a later start, stop or leave has taken it already.
asio::awaitable<void> end_share(std::weak_ptr<Inner> weak,
                                std::shared_ptr<std::weak_ptr<ScreenShare>> slot) {
    auto self = weak.lock();
    if (!self) co_return;
    // A capture can end while start_screen_share is still running. That call holds this lock until
    // it has filled the slot and stored the share, so the lookup below does not come too early.
    auto guard = co_await self->voice.op_lock.lock();
    auto ended = slot->lock();
    if (!ended) co_return;
    auto taken = self->voice.write([&](VoiceHolder& v) {
        // Compared by identity: a newer share in the holder stays untouched when the callback of
        // an older one arrives late.
        return v.share == ended ? std::exchange(v.share, nullptr) : nullptr;
    });
    // Gives up the extra reference, so that the last one can be dropped in the blocking job and
    // not on this thread.
    ended.reset();
    if (!taken) co_return;
    co_await stop_share(self, std::move(taken));
    emit(*self, ShareState{});
}

}  // namespace

std::optional<std::uint64_t> parse_source_id(std::string_view text) {
    auto v = protocol::json::parse_decimal_u64(text);
    if (!v) return std::nullopt;
    return *v;
}

std::expected<me_share::ShareOptions, protocol::ApiError> options(const StartShare& r) {
    const auto id = parse_source_id(r.source_id);
    if (!id) return std::unexpected(protocol::ApiError::validation("sourceId", "not a source id"));
    me_share::ShareOptions o;
    o.capture.source_id = *id;
    o.capture.kind = r.kind == ShareSourceKind::Window ? me_share::ShareKind::Window
                                                       : me_share::ShareKind::Screen;
    // Any requested rate maps to one of two: 22 gives 15, while 23 or 60 gives 31.
    o.capture.fps = r.fps < 23 ? 15 : 31;
    o.capture.detail = r.content == ShareContent::Detail;
    o.capture.cursor = r.cursor;
    // Higher caps are not offered yet: every other choice shares at most 1080 lines.
    o.capture.cap = r.resolution == ShareResolutionCap::P720 ? me_share::ResolutionCap::P720
                                                             : me_share::ResolutionCap::P1080;
    switch (r.audio) {
        case ShareAudioChoice::None:
            o.audio = me_share::StreamAudioChoice::None;
            break;
        case ShareAudioChoice::App:
            o.audio = me_share::StreamAudioChoice::App;
            break;
        case ShareAudioChoice::System:
            o.audio = me_share::StreamAudioChoice::System;
            break;
    }
    return o;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock writes a terminating NUL after the text.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    // The buffer has four characters for every three bytes begun, plus one for the NUL: 4 bytes
    // need 4 * 2 + 1 = 9, of which 8 are reported as written and kept. Empty input gives an empty
    // string.
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::vector<ShareSource> sources(const std::vector<me_share::ShareSource>& listed,
                                 const DetailsOf& details_of) {
    std::vector<ShareSource> out;
    out.reserve(listed.size());
    for (const auto& s : listed) {
        const bool window = s.kind == me_share::ShareKind::Window;
        const auto details = details_of(window, s.id);
        ShareSource source;
        // Sent as text because a JavaScript number cannot hold every 64-bit id exactly;
        // parse_source_id turns it back.
        source.id = std::to_string(s.id);
        source.title = s.title;
        source.kind = window ? ShareSourceKind::Window : ShareSourceKind::Screen;
        source.app = details.app;
        // Width and height are set together or not at all.
        if (details.size) {
            source.width = details.size->width;
            source.height = details.size->height;
        }
        source.primary = details.primary;
        source.own = details.own;
        out.push_back(std::move(source));
    }
    return out;
}

std::vector<ShareSource> list_sources() {
    auto listed = me_share::list_sources();
    // A failed listing looks the same to the caller as having nothing to share.
    if (!listed) return {};
    return sources(*listed,
                   [](bool window, std::uint64_t id) { return me_share::details(window, id); });
}

std::optional<std::string> preview(bool window, std::string_view source_id) {
    const auto id = parse_source_id(source_id);
    if (!id) return std::nullopt;
    auto jpeg = me_share::preview_jpeg(window, *id, kPreviewWidth, kPreviewHeight);
    if (!jpeg) return std::nullopt;
    return "data:image/jpeg;base64," + base64(*jpeg);
}

asio::awaitable<void> stop_share(std::shared_ptr<Inner> self, std::shared_ptr<ScreenShare> share) {
    // The job takes over the caller's reference, so both the stop and the release happen on the
    // blocking pool. The share must not be null.
    auto work = [share = std::move(share)]() mutable {
        share->stop();
        share.reset();
        return true;
    };
    (void)co_await self->runtime->on_blocking(std::move(work));
}

asio::awaitable<std::expected<ShareSize, ClientError>> start_screen_share(
    std::shared_ptr<Inner> self, StartShare request) {
    // Checked before anything is locked or taken, so a request with a bad source id leaves a
    // running share alone.
    auto mapped = options(request);
    if (!mapped) co_return std::unexpected(ClientError(std::move(mapped.error())));

    auto guard = co_await self->voice.op_lock.lock();
    // Session and share are fetched in one write, so both come from the same moment.
    auto [session, previous] = self->voice.write(
        [](VoiceHolder& v) { return std::pair(v.session, std::exchange(v.share, nullptr)); });
    if (!session) {
        if (previous) co_await drop_share(self, std::move(previous));
        co_return std::unexpected(ClientError(ClientError::NotInVoice{}));
    }
    if (previous) co_await stop_share(self, std::move(previous));

    // The callbacks must exist before the share does, so they get an empty slot that is filled
    // after the start. It holds a weak pointer, as a strong one would let the share's own callback
    // keep it alive.
    auto slot = std::make_shared<std::weak_ptr<ScreenShare>>();
    me_share::ShareCallbacks callbacks;
    callbacks.on_ended = [weak = std::weak_ptr<Inner>(self), slot](const media_engine::Error&) {
        auto inner = weak.lock();
        if (!inner) return;
        // The callback only hands the work on: dropping a share joins its capture thread, which
        // would not work from that thread itself.
        asio::co_spawn(inner->runtime->executor(), end_share(weak, slot), asio::detached);
    };
    auto start = [room = session->room(), options = std::move(*mapped),
                  callbacks = std::move(callbacks), capturers = self->config.share_capturers]() {
        // Capturers set in the configuration replace the system's own.
        return ScreenShare::start_with(room, options, callbacks,
                                       capturers ? *capturers : me_share::system_capturers());
    };
    auto started = co_await self->runtime->on_blocking(std::move(start));
    session.reset();
    if (!started) co_return std::unexpected(ClientError::voice(started.error().text()));

    std::shared_ptr<ScreenShare> share = std::move(*started);
    *slot = share;
    const auto size = share->encode_size();
    // Tells whether an audio track really exists, which can differ from the choice in the request.
    const bool audio = share->audio_sid().has_value();
    auto stale = self->voice.write([&](VoiceHolder& v) { return std::exchange(v.share, share); });
    if (stale) co_await drop_share(self, std::move(stale));
    emit(*self, ShareState{true, size.width, size.height});
    co_return ShareSize{size.width, size.height, audio};
}

asio::awaitable<void> stop_screen_share(std::shared_ptr<Inner> self) {
    auto guard = co_await self->voice.op_lock.lock();
    auto taken = self->voice.write([](VoiceHolder& v) { return std::exchange(v.share, nullptr); });
    // With nothing shared, or when end_share took the share first, no second event is sent.
    if (!taken) co_return;
    co_await stop_share(self, std::move(taken));
    emit(*self, ShareState{});
}

}  // namespace client_core::share
