// The settings of one client core: User-Agent, time limits, backoff bounds, persistence, the
// audio back end and the message window, with the desktop's defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client_core/error.hpp"
#include "protocol/model/presence.hpp"

namespace media_engine {
namespace audio {
struct VirtualIo;
class ModuleFactory;
}  // namespace audio
namespace livekit {
class RoomConnector;
}
namespace video::share {
struct Capturers;
}
}  // namespace media_engine

namespace client_core {

class Storage;

// Where the audio engine gets its input and output.
struct AudioBackend {
    struct Devices {};  // the system's audio devices
    // A fresh virtual input and output for each engine start.
    using VirtualIoFactory = std::function<std::shared_ptr<media_engine::audio::VirtualIo>()>;
    struct Virtual {
        std::shared_ptr<const VirtualIoFactory> factory;
    };
    std::variant<Devices, Virtual> kind;

    bool is_virtual() const { return std::holds_alternative<Virtual>(kind); }
    // "Devices" or "Virtual".
    std::string_view debug_name() const { return is_virtual() ? "Virtual" : "Devices"; }
};

struct ClientConfig {
    using Duration = std::chrono::nanoseconds;

    std::string user_agent;            // every HTTP request and the gateway upgrade
    Duration request_timeout{};        // whole HTTP request
    Duration connect_timeout{};        // HTTP connect; also the gateway's connect and hello waits
    Duration gateway_backoff_min{};    // reconnect backoff base
    Duration gateway_backoff_max{};    // its ceiling; below the base, the base is the ceiling
    Duration outbox_backoff_min{};     // outbox retry delay base
    Duration outbox_backoff_max{};
    Duration ready_timeout{};          // wait for guild snapshots after ready
    Duration voice_rejoin_window{};    // how long a dropped voice room is rejoined
    Duration typing_interval{};        // least time between typing indicators per channel
    std::shared_ptr<Storage> storage;  // session and preferences persistence
    AudioBackend audio_backend;
    // The media-server client the voice joins connect with (the LiveKit client in the desktop
    // application, a fake in tests); without one a join fails with a voice error.
    std::shared_ptr<media_engine::livekit::RoomConnector> room_connector;
    // The audio processing modules of the engine; without them the microphone passes
    // unprocessed (gain and gate only).
    std::shared_ptr<media_engine::audio::ModuleFactory> audio_modules;
    // Where screen shares take their pictures and sounds from; none: the X server and the
    // sound server.
    std::shared_ptr<const media_engine::video::share::Capturers> share_capturers;
    std::size_t message_window = 0;    // messages kept per open channel
    // The bytes free to the program on the disk of a download's folder, none when unknown;
    // unset: what the file system says (statvfs). Tests give a disk of their own size.
    using FreeSpace =
        std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
    FreeSpace free_space;

    // The desktop defaults, storing under the application's configuration directory and
    // keychain service; fails when there is no configuration directory.
    static std::expected<ClientConfig, ClientError> desktop(std::string_view app_name);

    // "{name}/{version} ({os}; {arch})" with this build's operating system and processor words.
    static std::string app_user_agent(std::string_view name, std::string_view version);
};

// The system this build runs on, as the gateway's client info names it.
protocol::model::Platform this_platform();

// This build's words for the User-Agent and the update feed: "linux" and e.g. "x86_64".
// The system word is the wire name of `this_platform`, so the two never disagree.
std::string_view os_word();
std::string_view arch_word();

}  // namespace client_core
