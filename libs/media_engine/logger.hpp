// Loggers named after the module that logs ("media_engine::audio::engine",
// "client_core::storage"), so that a filter on a module path reaches them; made on first use
// from the default logger of that moment. The one factory of the libraries: the client core
// names it as `client_core::logger`.
//
// Threading: safe from any thread, also against a registration of the same target elsewhere
// meanwhile; but it locks and allocates: never on the audio path.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace media_engine {

std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace media_engine
