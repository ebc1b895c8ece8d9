/*
 * Provides the desktop's default settings and the words naming the system and processor of this
 * build. Both words are fixed by the preprocessor, and the User-Agent in the defaults is put
 * together from them.
 */
#include "client_core/config.hpp"

#include <fmt/format.h>

#include "client_core/storage.hpp"

namespace client_core {

protocol::model::Platform this_platform() {
    using protocol::model::Platform;
#if defined(__linux__)
    return Platform::Linux;
#elif defined(__APPLE__)
    return Platform::MacOs;
#elif defined(_WIN32)
    return Platform::Windows;
#else
#error "unsupported operating system"
#endif
}

std::string_view os_word() {
    using Names = protocol::json::EnumNames<protocol::model::Platform>;
    // The enum value serves as the index, so names must list the platforms in the order of the
    // enum.
    return Names::names[static_cast<std::size_t>(this_platform())];
}

std::string_view arch_word() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "unsupported processor"
#endif
}

std::expected<ClientConfig, ClientError> ClientConfig::desktop(std::string_view app_name) {
    using namespace std::chrono_literals;
    // Resolved first, so a missing directory ends the call before any setting is made.
    auto dir = OsStorage::default_dir(app_name);
    if (!dir) return std::unexpected(std::move(dir.error()));

    ClientConfig config;
    config.user_agent = app_user_agent("kestro-client", "0.0.0");
    config.request_timeout = 15s;
    config.connect_timeout = 10s;
    config.gateway_backoff_min = 500ms;
    config.gateway_backoff_max = 30s;
    config.outbox_backoff_min = 1s;
    config.outbox_backoff_max = 30s;
    config.ready_timeout = 10s;
    config.voice_rejoin_window = 120s;
    config.typing_interval = 8s;
    config.storage = std::make_shared<OsStorage>(std::string(app_name), std::move(*dir));
    config.audio_backend = AudioBackend{AudioBackend::Devices{}};
    config.message_window = 200;
    // room_connector, audio_modules, share_capturers and free_space are still empty here; a caller
    // that needs them sets them on the result.
    return config;
}

std::string ClientConfig::app_user_agent(std::string_view name, std::string_view version) {
    // On 64-bit x86 Linux, name "app" and version "1.2" give "app/1.2 (linux; x86_64)".
    return fmt::format("{}/{} ({}; {})", name, version, os_word(), arch_word());
}

}  // namespace client_core
