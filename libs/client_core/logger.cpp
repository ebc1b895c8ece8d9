/*
 * Finds a logger by name in spdlog's registry or registers a clone of the default one, under a
 * mutex because registering a name twice throws.
 */
#include "client_core/logger.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace client_core {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    static std::mutex mutex;
    std::string name(target);
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto made = spdlog::default_logger()->clone(name);
    spdlog::register_logger(made);
    return made;
}

}  // namespace client_core
