// Loggers named after the module that logs ("client_core::storage"), so a filter on a module
// path reaches it: the one factory of the media engine's, the lowest library the core and the
// engine share.
#pragma once

#include "media_engine/logger.hpp"

namespace client_core {

// The logger of a target, made on first use; safe from any thread.
using media_engine::logger;

}  // namespace client_core
