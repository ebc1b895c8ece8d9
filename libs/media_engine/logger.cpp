#include "media_engine/logger.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace media_engine {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    static std::mutex mutex;
    std::string name(target);
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto made = spdlog::default_logger()->clone(name);
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Another library registered the same target meanwhile: use that one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    return made;
}

}  // namespace media_engine
