/*
 * Turns an error's kind and payload into readable text; the stream operator and the header's fmt
 * formatter both call `text()`, so their wording stays the same.
 */
#include "media_engine/error.hpp"

#include <ostream>

namespace media_engine::error {

std::string Error::text() const {
    switch (kind_) {
        // The payload sits mid-sentence here: "input" gives "no input audio device available".
        case Kind::NoDevice:
            return "no " + payload_ + " audio device available";
        case Kind::DeviceNotFound:
            return "audio device not found: " + payload_;
        case Kind::Device:
            return "audio device error: " + payload_;
        case Kind::UnsupportedFormat:
            return "unsupported audio format: " + payload_;
        case Kind::Resampler:
            return "resampler error: " + payload_;
        case Kind::EngineNotRunning:
            return "audio engine is not running";
        case Kind::Connection:
            return "voice connection failed: " + payload_;
        case Kind::Voice:
            return "voice error: " + payload_;
        case Kind::Video:
            return "video error: " + payload_;
    }
    // Reached only when `kind_` matches no case; a kind added without a case would yield empty
    // text.
    return {};
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << e.text();
}

}  // namespace media_engine::error
