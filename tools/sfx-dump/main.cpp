// kestro-sfx-dump KIND FILE.wav [VOLUME]: writes one of the interface sounds as a 48 kHz mono
// WAV file of 32-bit float samples (the engine's own values, unchanged), so that it can be
// listened to and measured. KIND is a sound's name ("join" ... "nudge") or its number 0 to 7.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/sfx.hpp"

namespace {

namespace sfx = media_engine::audio::sfx;

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// RIFF/WAVE with an IEEE-float format chunk and the fact chunk that non-PCM formats carry.
std::string wav(const std::vector<float>& samples) {
    constexpr std::uint32_t rate = media_engine::audio::kSampleRate;
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::string out;
    out += "RIFF";
    put32(out, 4 + (8 + 18) + (8 + 4) + (8 + data_bytes));
    out += "WAVEfmt ";
    put32(out, 18);
    put16(out, 3);  // IEEE float
    put16(out, 1);  // mono
    put32(out, rate);
    put32(out, rate * 4);  // bytes per second
    put16(out, 4);         // block align
    put16(out, 32);        // bits per sample
    put16(out, 0);         // no extension
    out += "fact";
    put32(out, 4);
    put32(out, static_cast<std::uint32_t>(samples.size()));
    out += "data";
    put32(out, data_bytes);
    for (float s : samples) put32(out, std::bit_cast<std::uint32_t>(s));
    return out;
}

std::optional<std::uint8_t> parse_kind(std::string_view arg) {
    if (auto kind = sfx::kind_from_name(arg)) return static_cast<std::uint8_t>(*kind);
    if (arg.size() == 1 && arg[0] >= '0' && arg[0] < '0' + sfx::kKinds) {
        return static_cast<std::uint8_t>(arg[0] - '0');
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fmt::print(stderr,
                   "usage: kestro-sfx-dump KIND FILE.wav [VOLUME]\n"
                   "KIND: join, leave, userJoin, userLeave, mute, unmute, message, nudge or 0-7\n");
        return 2;
    }
    auto kind = parse_kind(argv[1]);
    if (!kind) {
        fmt::print(stderr, "kestro-sfx-dump: unknown sound `{}`\n", argv[1]);
        return 2;
    }
    float volume = 1.0f;
    if (argc == 4) {
        char* end = nullptr;
        volume = std::strtof(argv[3], &end);
        if (end == argv[3] || *end != '\0') {
            fmt::print(stderr, "kestro-sfx-dump: volume `{}` is not a number\n", argv[3]);
            return 2;
        }
    }
    const std::vector<float> samples = sfx::samples(*kind, volume);
    const std::string bytes = wav(samples);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) {
        fmt::print(stderr, "kestro-sfx-dump: cannot open {}\n", argv[2]);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) {
        fmt::print(stderr, "kestro-sfx-dump: cannot write {}\n", argv[2]);
        return 1;
    }
    fmt::print("{}: {} samples at {} Hz\n", sfx::name(static_cast<sfx::Kind>(*kind)),
               samples.size(), media_engine::audio::kSampleRate);
    return 0;
}
