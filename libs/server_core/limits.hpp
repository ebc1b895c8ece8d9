// Bounds on a request that the client and the server share, so that the client refuses what the
// server would before it sends a byte.
#pragma once

#include <cstddef>

namespace server_core {

// The most the bytes of one upload (an attachment, an image) may hold.
inline constexpr std::size_t kMaxUploadBytes = 256 * 1024 * 1024;

}  // namespace server_core
