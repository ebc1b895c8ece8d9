/*
 * Builds the WebRTC factory and hands out connections and media sources from it. `Factory::create`
 * runs the process-wide set-up once, starts three threads, works out the usable video codecs and
 * wires all of it into one `Core`. `FactoryImpl` then passes that `Core` to the peers it makes, so
 * the threads live until the last holder lets go. The playout mixer is both given to libwebrtc and
 * kept in the `Core`, which is how `pull_remote_audio` reaches the sound of the connections.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/create_peerconnection_factory.h"
#include "api/field_trials.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media_engine/rtc/log_sink.hpp"
#include "media_engine/rtc/peer_impl.hpp"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"

namespace media_engine::rtc {

namespace {

using detail::AudioSourceHandle;
using detail::Core;
using detail::PeerImpl;
using detail::VideoSourceHandle;

void set_up_process() {
    static std::once_flag once;
    // Callers racing with the first one block here until the set-up has finished, so no factory is
    // built on a half-prepared process.
    std::call_once(once, [] {
        // Before anything of libwebrtc's runs: its lines go to the log, none straight to
        // standard error.
        route_webrtc_log();
        // One field-trials object for the life of the process: libwebrtc reads it through a
        // global, and a second one (or its end) would change what running code sees.
        static auto* trials = new webrtc::FieldTrials("");
        (void)trials;
        ::rtc::InitializeSSL();
    });
}

// A codec can be listed once per profile; the set folds these into one name and sorts them.
// Formats H264, VP8, H264 give H264, VP8.
std::vector<std::string> codec_names(const std::vector<webrtc::SdpVideoFormat>& formats) {
    std::set<std::string> names;
    for (const auto& f : formats) names.insert(f.name);
    return {names.begin(), names.end()};
}

class FactoryImpl final : public Factory {
  public:
    explicit FactoryImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    Result<std::unique_ptr<Peer>> create_peer(const PeerConfig& config,
                                              PeerObserver& observer) override {
        // 0 passes as well as the four lengths; 30, for instance, is refused before a peer is
        // made.
        if (config.audio_frame_ms != 0 && config.audio_frame_ms != 10 &&
            config.audio_frame_ms != 20 && config.audio_frame_ms != 40 &&
            config.audio_frame_ms != 60)
            return std::unexpected(Error::voice("unsupported audio frame length " +
                                                std::to_string(config.audio_frame_ms) + " ms"));
        // The peer keeps the observer's address, not a copy, so the caller must keep the observer
        // alive for it.
        auto peer = std::make_unique<PeerImpl>(core_, observer, config.audio_frame_ms);
        // On failure the half-open peer is destroyed on return, and its destructor calls close().
        if (auto opened = peer->open(config); !opened) return std::unexpected(opened.error());
        return std::unique_ptr<Peer>(std::move(peer));
    }
    std::shared_ptr<AudioSource> create_audio_source() override {
        return std::make_shared<AudioSourceHandle>();
    }
    std::shared_ptr<VideoSource> create_video_source() override {
        return std::make_shared<VideoSourceHandle>();
    }
    void pull_remote_audio(RemoteAudioVisitor& visitor) noexcept override {
        core_->mixer->pull(visitor);
    }
    std::vector<std::string> video_codecs() const override { return core_->video_codecs; }

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<Factory>> Factory::create(FactoryOptions options) {
    set_up_process();
    auto core = std::make_shared<Core>();
    // Only the network thread waits on sockets, so only it gets a socket server.
    core->network = ::rtc::Thread::CreateWithSocketServer();
    core->worker = ::rtc::Thread::Create();
    core->signaling = ::rtc::Thread::Create();
    // Names have to be set before Start(); libwebrtc does not accept them on a running thread.
    core->network->SetName("rtc-network", nullptr);
    core->worker->SetName("rtc-worker", nullptr);
    core->signaling->SetName("rtc-signaling", nullptr);
    if (!core->network->Start() || !core->worker->Start() || !core->signaling->Start())
        return std::unexpected(Error::connection("the WebRTC threads could not start"));
    core->mixer = ::rtc::make_ref_counted<detail::PlayoutMixer>();

    // Both codec factories are moved into the peer connection factory below, so their formats must
    // be read first.
    auto video_encoders = webrtc::CreateBuiltinVideoEncoderFactory();
    auto video_decoders = webrtc::CreateBuiltinVideoDecoderFactory();
    {
        // Only what can be both sent and received is worth naming.
        const auto sent = codec_names(video_encoders->GetSupportedFormats());
        const auto received = codec_names(video_decoders->GetSupportedFormats());
        // Sent H264, VP8 and received VP8, VP9 leave VP8 alone. The order stays alphabetical, as
        // in `sent`.
        for (const auto& n : sent)
            if (std::find(received.begin(), received.end(), n) != received.end())
                core->video_codecs.push_back(n);
    }
    // Opus named explicitly: the "builtin" audio factories of this build have none.
    core->factory = webrtc::CreatePeerConnectionFactory(
        core->network.get(), core->worker.get(), core->signaling.get(),
        ::rtc::make_ref_counted<detail::ClockDevice>(),
        webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
        webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), std::move(video_encoders),
        std::move(video_decoders), core->mixer, nullptr);
    if (!core->factory)
        return std::unexpected(Error::connection("the WebRTC factory could not start"));
    webrtc::PeerConnectionFactoryInterface::Options factory_options;
    // The default mask leaves out loopback interfaces; 0 ignores no interface type.
    if (options.allow_loopback) factory_options.network_ignore_mask = 0;
    // Options apply to connections made afterwards, so they are set before the factory is handed
    // out.
    core->factory->SetOptions(factory_options);
    return std::unique_ptr<Factory>(std::make_unique<FactoryImpl>(std::move(core)));
}

}  // namespace media_engine::rtc
