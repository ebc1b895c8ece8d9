// What the updater's parts share: its log, the status of a failed step and the move of file work
// to the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "logging.hpp"
#include "platform/offload.hpp"
#include "updater.hpp"

namespace kestro_desktop::updater {

inline constexpr std::string_view kTarget = "kestro_desktop::updater";

inline auto log() {
    return logging::logger(kTarget);
}

// The status of a failed step, with its cause where the page can name one.
inline UpdateStatus failed(std::string_view step, std::optional<std::string> cause = std::nullopt) {
    UpdateStatus status{"error", {}, {}, {}};
    status.failure = std::string(step);
    status.cause = std::move(cause);
    return status;
}

inline UpdateStatus failed_install(const InstallError& error) {
    return failed("install", install_cause(error));
}

// Runs `work` on the environment's blocking pool; without one, where the caller runs.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking(const Environment& env, F work) {
    return platform::on_executor(env.blocking, std::move(work));
}

}  // namespace kestro_desktop::updater
