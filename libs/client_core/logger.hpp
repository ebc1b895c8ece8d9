// Loggers named after the module that logs ("client_core::storage"), so a filter on a module
// path reaches it. A logger made before the host set up logging copies the default logger's
// sinks of that moment.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace client_core {

// The logger of a target, made on first use; safe from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace client_core
