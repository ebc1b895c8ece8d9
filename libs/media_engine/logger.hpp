// Loggers named after the module that logs ("media_engine::audio::engine",
// "client_core::storage", "kestro_desktop::tray"), so that a filter on a module path reaches
// them; made on first use from the default logger of that moment. The one factory of the
// program: the client core names it as `client_core::logger`, the shell as
// `kestro_desktop::logging::logger`.
//
// Threading: safe from any thread, also against a registration of the same target elsewhere
// meanwhile; but it locks and allocates: never on the audio path.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace media_engine {

std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The level a logger made from now on starts at, by its target: set by the program that sets up
// the log (the desktop shell, from its filter). Without one a logger starts at the default
// logger's level.
using LevelRule = std::function<spdlog::level::level_enum(std::string_view target)>;
void set_level_rule(LevelRule rule);

}  // namespace media_engine
