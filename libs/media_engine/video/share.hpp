// The screen share's pure encode rules: the encode size for a captured source under a height cap
// and a pixel-rate limit, and the bitrate that goes with it.
#pragma once

#include <cstdint>
#include <string_view>

namespace media_engine::video::share {

enum class ShareKind : std::uint8_t { Screen = 0, Window = 1 };

// Height cap of the encode size. Any number above 3 means no cap.
enum class ResolutionCap : std::uint8_t { P720 = 0, P1080 = 1, P1440 = 2, P2160 = 3, Source = 4 };

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(Size, Size) = default;
};

// `detail`: still content (text, images), which keeps its resolution at any frame rate.
Size output_size(std::uint32_t width, std::uint32_t height, ResolutionCap cap, std::uint32_t fps,
                 bool detail);

// Bits per second for that encode size, 800 kbit/s to 3.3 Mbit/s.
std::uint64_t auto_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                           bool detail);

}  // namespace media_engine::video::share
