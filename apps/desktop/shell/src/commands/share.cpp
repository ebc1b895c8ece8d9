#include "commands/share.hpp"

#include <exception>
#include <string>

#include "client_core/share.hpp"
#include "client_core/voice_calls.hpp"
#include "commands/endpoints.hpp"
#include "media_engine/capture/capture.hpp"

namespace kestro_desktop::commands::share {

namespace asio = boost::asio;
using client_core::Client;
using client_core::ClientError;
using client_core::share::ShareAudioChoice;
using client_core::share::ShareContent;
using client_core::share::ShareResolutionCap;
using client_core::share::ShareSource;
using client_core::share::ShareSourceKind;
using client_core::share::StartShare;
using endpoints::reply;
using endpoints::with_client;

namespace {

// X11 has no recording permission of its own: a display that opens is the permission.
asio::awaitable<Reply> list_share_sources(Invocation&, const Client& client) {
    if (!media_engine::video::share::screen_recording_allowed())
        co_return Reply::error(CommandError::screen_permission());
    co_return reply(co_await client_core::calls::list_share_sources(client));
}

asio::awaitable<Reply> share_preview(Invocation& in, const Client& client) {
    KESTRO_ARG(kind, in.args().required<ShareSourceKind>("kind"));
    KESTRO_ARG(source_id, in.args().required<std::string>("sourceId"));
    std::optional<std::string> preview;
    try {
        preview = co_await client_core::calls::share_preview(client, kind, std::move(source_id));
    } catch (...) {
        // A preview that fails is no preview.
    }
    co_return Reply::value(preview);
}

asio::awaitable<Reply> start_screen_share(Invocation& in, const Client& client) {
    KESTRO_ARG(source_id, in.args().required<std::string>("sourceId"));
    KESTRO_ARG(kind, in.args().required<ShareSourceKind>("kind"));
    KESTRO_ARG(resolution, in.args().optional<ShareResolutionCap>("resolution"));
    KESTRO_ARG(fps, in.args().required<std::uint32_t>("fps"));
    KESTRO_ARG(content, in.args().optional<ShareContent>("content"));
    KESTRO_ARG(cursor, in.args().optional<bool>("cursor"));
    KESTRO_ARG(audio, in.args().optional<ShareAudioChoice>("audio"));
    StartShare request;
    request.source_id = std::move(source_id);
    request.fps = fps;
    request.kind = kind;
    request.content = content.value_or(ShareContent::Motion);
    request.cursor = cursor.value_or(true);
    request.audio = audio.value_or(ShareAudioChoice::App);
    request.resolution = resolution.value_or(ShareResolutionCap::Auto);
    co_return reply(co_await client_core::calls::start_screen_share(client, std::move(request)));
}

// Nothing to stop is not a failure either.
asio::awaitable<Reply> stop_screen_share(Invocation& in) {
    if (auto client = endpoints::client(in))
        co_await client_core::calls::stop_screen_share(*client);
    co_return Reply::null();
}

const Command kCommands[] = {
    {"list_share_sources", with_client<list_share_sources>},
    {"share_preview", with_client<share_preview>},
    {"start_screen_share", with_client<start_screen_share>},
    {"stop_screen_share", stop_screen_share},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::share
