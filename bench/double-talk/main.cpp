// Both sides talking at once early in a call, and the peak level of what is sent. The far end
// is an echo participant: it returns each of the user's phrases 300 ms after the phrase ends,
// so that the return plays alone for a moment and then over the next phrase. On headphones
// nothing couples the speakers into the microphone: the share of the user's speech that gets
// through while both talk, phrase by phrase. On speakers the far end reaches the microphone
// 10, 6 or 0 dB down and 40 to 120 ms late: what is left of each return where it plays alone.
// Both with AEC3's own configuration and with the chain's factory, the canceller alone and the
// whole default chain. Then the peak of what the default chain sends for loud phrases and a
// steady tone. Computed from the real modules, nothing timed: the same figures on every run.
//
//   build/release/bench/double-talk/double_talk_bench                  generated phrases
//   build/release/bench/double-talk/double_talk_bench --speech FILE    raw 48 kHz 16-bit mono
//                                                                      phrases, 0.5 s pauses or
//                                                                      more
//   build/release/bench/double-talk/double_talk_bench --call DIR [--set NAME=VALUE]...
//       a call that bench/voice-call recorded on headphones (its microphone and its speakers)
//       replayed through the chain, with the canceller's configuration changed by --set
//       (names: see kSettings); the share of the user's speech passed while the return plays
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/audio/echo_canceller3_config.h"

#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/audio/processor.hpp"
#include "media_engine/audio/samples.hpp"
#include "media_engine/testing/talker.hpp"

namespace {

namespace audio = media_engine::audio;
namespace testing = media_engine::testing;
using audio::kFrameSamples;

constexpr std::size_t kReturnLag = 300 * 48;  // samples from a phrase's end to its return
constexpr float kActiveDb = -45.0f;           // a frame that talks
constexpr float kQuietDb = -70.0f;            // a frame that does not

struct Span {
    std::size_t begin, end;  // samples
};

struct Talk {
    std::vector<float> near;
    std::vector<Span> phrases;
    std::size_t frames() const { return near.size() / kFrameSamples; }
};

// Ten phrases of 1.5 s with 1 s pauses.
Talk generated_talk() {
    Talk t;
    testing::Talker talker({.amplitude = 0.1, .breath = 0.002, .harmonics = 30});
    t.near.assign(260 * 10 * kFrameSamples, 0.0f);
    float fade = 0;
    for (std::size_t i = 0; i < t.near.size(); ++i) {
        const std::size_t f = i / kFrameSamples;
        const bool on = f % 250 < 150 && f < 2'500;
        fade = std::clamp(fade + (on ? 1.0f : -1.0f) / 480.0f, 0.0f, 1.0f);
        t.near[i] = talker.next() * fade;
    }
    for (std::size_t k = 0; k < 10; ++k)
        t.phrases.push_back({k * 250 * kFrameSamples, (k * 250 + 150) * kFrameSamples});
    return t;
}

// Raw 48 kHz 16-bit mono samples; empty when the file cannot be read.
std::vector<float> read_raw(const std::string& path) {
    std::vector<float> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    std::array<std::int16_t, 4'096> buf;
    std::size_t got;
    while ((got = std::fread(buf.data(), 2, buf.size(), f)) > 0)
        for (std::size_t i = 0; i < got; ++i) out.push_back(buf[i] / 32768.0f);
    std::fclose(f);
    return out;
}

// The phrases of `t.near`: split where the level stays quiet for 500 ms.
void split_phrases(Talk& t) {
    std::size_t quiet = 50, begin = 0;
    for (std::size_t fr = 0; fr < t.frames(); ++fr) {
        const bool talking = audio::level_db(std::span<const float>(
                                 t.near.data() + fr * kFrameSamples, kFrameSamples)) > -50.0f;
        if (talking && quiet >= 50) begin = fr;
        if (talking) quiet = 0;
        if (!talking && ++quiet == 50)
            t.phrases.push_back({begin * kFrameSamples, (fr - 49) * kFrameSamples});
    }
}

bool recorded_talk(const char* path, Talk& t) {
    t.near = read_raw(path);
    t.near.resize((t.near.size() / kFrameSamples + 300) * kFrameSamples, 0.0f);
    split_phrases(t);
    return !t.phrases.empty();
}

struct Scene {
    std::vector<float> far, echo, mic;
};

Scene scene(const Talk& t, float coupling, int delay_ms) {
    Scene s;
    const std::size_t n = t.near.size();
    s.far.assign(n, 0.0f);
    for (const Span& p : t.phrases)
        for (std::size_t i = p.begin; i < p.end && i + (p.end - p.begin) + kReturnLag < n; ++i)
            s.far[i + (p.end - p.begin) + kReturnLag] = t.near[i];
    s.echo.assign(n, 0.0f);
    const std::size_t d = static_cast<std::size_t>(delay_ms) * 48;
    for (std::size_t i = d; i < n; ++i) s.echo[i] = coupling * s.far[i - d];
    s.mic = t.near;
    for (std::size_t i = 0; i < n; ++i) s.mic[i] += s.echo[i];
    return s;
}

// The microphone through a processor, the far end as its echo reference; what it sends when
// `sent`, else the processed frame (which the gate does not touch).
std::vector<float> process(std::shared_ptr<audio::ModuleFactory> factory,
                           const audio::ProcessingSettings& settings, const std::vector<float>& far,
                           const std::vector<float>& mic, bool sent, int* full_scale = nullptr) {
    audio::Processor p(std::move(factory), settings);
    audio::Shared shared;
    auto [ref_in, ref_out] = audio::make_ring(9'600);
    std::vector<float> out(mic.size());
    std::array<float, kFrameSamples> frame{};
    for (std::size_t o = 0; o + kFrameSamples <= mic.size(); o += kFrameSamples) {
        ref_in.push(std::span<const float>(far.data() + o, kFrameSamples));
        p.drain_reference(ref_out);
        std::copy_n(mic.data() + o, kFrameSamples, frame.begin());
        p.process(frame, shared, 0.0f);
        if (!sent) {
            std::copy(frame.begin(), frame.end(), out.begin() + static_cast<long>(o));
            continue;
        }
        const auto pcm = p.outgoing(false);
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            out[o + i] = pcm[i] / 32768.0f;
            if (full_scale && std::abs(int{pcm[i]}) >= 32'000) ++*full_scale;
        }
    }
    return out;
}

float level_at(const std::vector<float>& x, std::size_t frame) {
    return audio::level_db(std::span<const float>(x.data() + frame * kFrameSamples, kFrameSamples));
}

double energy_at(const std::vector<float>& x, std::size_t frame) {
    double e = 0;
    for (std::size_t i = frame * kFrameSamples; i < (frame + 1) * kFrameSamples; ++i)
        e += double(x[i]) * x[i];
    return e;
}

// Per phrase from the second on: of the frames where both talk, the share whose output is no
// more than 6 dB under the same chain's output for the user's speech alone.
std::vector<double> shares(const Talk& t, const Scene& s, const std::vector<float>& alone,
                           const std::vector<float>& out) {
    std::vector<double> r;
    for (std::size_t k = 1; k < t.phrases.size(); ++k) {
        int both = 0, passed = 0;
        for (std::size_t f = t.phrases[k].begin / kFrameSamples;
             f < t.phrases[k].end / kFrameSamples; ++f) {
            if (level_at(t.near, f) < kActiveDb || level_at(s.far, f) < kActiveDb) continue;
            ++both;
            if (level_at(out, f) >= level_at(alone, f) - 6.0f) ++passed;
        }
        r.push_back(both ? double(passed) / both : 1.0);
    }
    return r;
}

// Per return: what is left of the echo where it plays alone, in dB.
std::vector<double> residuals(const Talk& t, const Scene& s, const std::vector<float>& out) {
    std::vector<double> r;
    for (std::size_t k = 0; k < t.phrases.size(); ++k) {
        const Span& p = t.phrases[k];
        const std::size_t from = (p.end + kReturnLag) / kFrameSamples;
        const std::size_t to =
            k + 1 < t.phrases.size() ? t.phrases[k + 1].begin / kFrameSamples : t.frames();
        double in = 0, left = 0;
        for (std::size_t f = from; f < to; ++f) {
            if (level_at(t.near, f) > kQuietDb || level_at(s.echo, f) < kActiveDb) continue;
            in += energy_at(s.echo, f);
            left += energy_at(out, f);
        }
        if (in > 0) r.push_back(10 * std::log10(std::max(left, 1e-12) / in));
    }
    return r;
}

void print_row(const char* name, const std::vector<double>& v, bool percent) {
    std::printf("  %-34s", name);
    for (double x : v) std::printf(percent ? " %4.0f" : " %6.1f", percent ? 100 * x : x);
    std::printf("\n");
}

float peak_dbfs(const std::vector<float>& x) {
    float p = 0;
    for (float v : x) p = std::max(p, std::abs(v));
    return 20 * std::log10(std::max(p, 1e-6f));
}

// The canceller's settings a replay may change.
struct Setting {
    const char* name;
    void (*set)(webrtc::EchoCanceller3Config&, double);
};
constexpr Setting kSettings[] = {
    {"default_gain", [](auto& c, double v) { c.ep_strength.default_gain = float(v); }},
    {"max_inc_factor", [](auto& c, double v) { c.suppressor.normal_tuning.max_inc_factor = float(v); }},
    {"nearend_max_inc_factor",
     [](auto& c, double v) { c.suppressor.nearend_tuning.max_inc_factor = float(v); }},
    {"floor_first_increase", [](auto& c, double v) { c.suppressor.floor_first_increase = float(v); }},
    {"nearend_trigger_threshold",
     [](auto& c, double v) { c.suppressor.dominant_nearend_detection.trigger_threshold = int(v); }},
    {"nearend_snr_threshold",
     [](auto& c, double v) { c.suppressor.dominant_nearend_detection.snr_threshold = float(v); }},
    {"nearend_enr_threshold",
     [](auto& c, double v) { c.suppressor.dominant_nearend_detection.enr_threshold = float(v); }},
};

bool apply_setting(webrtc::EchoCanceller3Config& c, const std::string& arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return false;
    for (const Setting& s : kSettings)
        if (arg.compare(0, eq, s.name) == 0) {
            char* end = nullptr;
            const double v = std::strtod(arg.c_str() + eq + 1, &end);
            if (end == arg.c_str() + eq + 1 || *end != 0) return false;
            s.set(c, v);
            return true;
        }
    return false;
}

// Where a stream's samples were on the clock: the median of ms * 48 - samples over an index of
// [ms, samples read so far] pairs, as bench/voice-call writes them.
std::optional<double> clock_offset(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string text;
    std::array<char, 65'536> buf;
    std::size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), got);
    std::fclose(f);
    std::vector<double> offsets;
    for (std::size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
        char* end = nullptr;
        const double ms = std::strtod(text.c_str() + at + 1, &end);
        if (end == text.c_str() + at + 1 || *end != ',') continue;
        const char* second = end + 1;
        const double samples = std::strtod(second, &end);
        if (end != second) offsets.push_back(ms * 48.0 - samples);
    }
    if (offsets.empty()) return std::nullopt;
    std::nth_element(offsets.begin(), offsets.begin() + long(offsets.size() / 2), offsets.end());
    return offsets[offsets.size() / 2];
}

// A recorded headphones call: the microphone as the user's speech, the speakers as the far end,
// lined up on the clock. Nothing couples the two, so all the canceller takes away is speech.
int replay(const std::string& dir, const webrtc::EchoCanceller3Config& config) {
    Talk t;
    t.near = read_raw(dir + "/mic.raw");
    const std::vector<float> speakers = read_raw(dir + "/spk.raw");
    const auto mic_at = clock_offset(dir + "/mic.idx.json");
    const auto speakers_at = clock_offset(dir + "/spk.idx.json");
    if (t.near.empty() || speakers.empty() || !mic_at || !speakers_at) {
        std::fprintf(stderr, "%s: no recorded call (mic.raw, spk.raw and their .idx.json)\n",
                     dir.c_str());
        return 1;
    }
    t.near.resize(t.near.size() / kFrameSamples * kFrameSamples);
    split_phrases(t);
    const long shift = std::lround(*mic_at - *speakers_at);
    Scene s;
    s.mic = t.near;
    s.far.assign(t.near.size(), 0.0f);
    for (std::size_t i = 0; i < s.far.size(); ++i) {
        const long j = long(i) + shift;
        if (j >= 0 && j < long(speakers.size())) s.far[i] = speakers[std::size_t(j)];
    }
    std::printf("%s: %zu phrases, %.1f s\n", dir.c_str(), t.phrases.size(), t.frames() / 100.0);

    audio::ProcessingSettings canceller;
    canceller.gate.mode = audio::GateMode::Manual{-100.0f};
    canceller.noise_suppression = 0;
    canceller.auto_gain = false;
    audio::ProcessingSettings high_pass_only = canceller;
    high_pass_only.echo_cancellation = false;
    const audio::ProcessingSettings chain;
    audio::ProcessingSettings chain_without = chain;
    chain_without.echo_cancellation = false;
    const auto alone = process(audio::make_module_factory(), high_pass_only, s.far, s.mic, false);
    const auto chain_alone = process(audio::make_module_factory(), chain_without, s.far, s.mic, true);
    std::printf("  share passed while both talk, phrase 2 on (%%)\n");
    print_row("canceller alone",
              shares(t, s, alone,
                     process(audio::make_module_factory(config), canceller, s.far, s.mic, false)),
              true);
    print_row("default chain, as sent",
              shares(t, s, chain_alone,
                     process(audio::make_module_factory(config), chain, s.far, s.mic, true)),
              true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--call") == 0) {
        webrtc::EchoCanceller3Config config = audio::echo_canceller_config();
        for (int i = 3; i < argc; ++i) {
            if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc && apply_setting(config, argv[i + 1])) {
                ++i;
                continue;
            }
            std::fprintf(stderr, "unknown option %s; --set takes NAME=VALUE, NAME one of:", argv[i]);
            for (const Setting& s : kSettings) std::fprintf(stderr, " %s", s.name);
            std::fprintf(stderr, "\n");
            return 2;
        }
        return replay(argv[2], config);
    }
    Talk talk;
    if (argc == 3 && std::strcmp(argv[1], "--speech") == 0) {
        if (!recorded_talk(argv[2], talk)) {
            std::fprintf(stderr, "no phrases in %s\n", argv[2]);
            return 1;
        }
    } else {
        talk = generated_talk();
    }
    std::printf("%zu phrases, %.1f s\n", talk.phrases.size(), talk.frames() / 100.0);

    audio::ProcessingSettings canceller;  // echo cancellation and high-pass only, always sent
    canceller.gate.mode = audio::GateMode::Manual{-100.0f};
    canceller.noise_suppression = 0;
    canceller.auto_gain = false;
    audio::ProcessingSettings high_pass_only = canceller;
    high_pass_only.echo_cancellation = false;
    const audio::ProcessingSettings chain;  // the defaults
    audio::ProcessingSettings chain_without = chain;
    chain_without.echo_cancellation = false;

    struct Canceller {
        const char* name;
        std::function<std::shared_ptr<audio::ModuleFactory>()> factory;
    };
    const Canceller cancellers[] = {
        {"AEC3's own configuration",
         [] { return audio::make_module_factory(webrtc::EchoCanceller3Config{}); }},
        {"the chain's factory", [] { return audio::make_module_factory(); }},
    };

    const Scene headphones = scene(talk, 0.0f, 0);
    const std::vector<float> alone =
        process(audio::make_module_factory(), high_pass_only, headphones.far, talk.near, false);
    const std::vector<float> chain_alone =
        process(audio::make_module_factory(), chain_without, headphones.far, talk.near, true);
    for (const Canceller& c : cancellers) {
        std::printf("\n%s\n", c.name);
        std::printf("  headphones, share passed while both talk, phrase 2 on (%%)\n");
        print_row("canceller alone",
                  shares(talk, headphones, alone,
                         process(c.factory(), canceller, headphones.far, headphones.mic, false)),
                  true);
        print_row("default chain, as sent",
                  shares(talk, headphones, chain_alone,
                         process(c.factory(), chain, headphones.far, headphones.mic, true)),
                  true);
        std::printf("  speakers, echo left where the return plays alone, return 1 on (dB)\n");
        for (float db : {-10.0f, -6.0f, 0.0f}) {
            for (int delay : {40, 80, 120}) {
                const Scene s = scene(talk, std::pow(10.0f, db / 20), delay);
                char name[64];
                std::snprintf(name, sizeof name, "%+.0f dB, %d ms, canceller alone", db, delay);
                print_row(name,
                          residuals(talk, s, process(c.factory(), canceller, s.far, s.mic, false)),
                          false);
                if (delay != 80) continue;
                std::snprintf(name, sizeof name, "%+.0f dB, %d ms, default chain", db, delay);
                print_row(name, residuals(talk, s, process(c.factory(), chain, s.far, s.mic, true)),
                          false);
            }
        }
    }

    // The first three phrases at a peak of -1 dBFS through the default chain, on headphones;
    // then 30 s of a steady 440 Hz tone at -6 dBFS with the manual gate, returned as above.
    std::printf("\nthe default chain's peaks\n");
    Talk loud = talk;
    loud.phrases.resize(3);
    loud.near.resize(std::min(loud.near.size(), loud.phrases[2].end + 300 * kFrameSamples));
    const float gain = std::pow(10.0f, (-1.0f - peak_dbfs(loud.near)) / 20);
    for (float& x : loud.near) x *= gain;
    const Scene ls = scene(loud, 0.0f, 0);
    int full_scale = 0;
    std::vector<float> out =
        process(audio::make_module_factory(), chain, ls.far, ls.mic, true, &full_scale);
    std::printf("  loud phrases at -1 dBFS: sent peak %.2f dBFS, %d samples at 32000 or more\n",
                peak_dbfs(out), full_scale);
    std::vector<float> tone(3'000 * kFrameSamples), tone_far(tone.size(), 0.0f);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * i / 48'000.0f);
    std::copy(tone.begin(), tone.end() - kReturnLag, tone_far.begin() + kReturnLag);
    audio::ProcessingSettings manual = chain;
    manual.gate.mode = audio::GateMode::Manual{-60.0f};
    full_scale = 0;
    out = process(audio::make_module_factory(), manual, tone_far, tone, true, &full_scale);
    std::printf(
        "  steady tone at -6 dBFS, manual gate: sent peak %.2f dBFS, %d samples at 32000 "
        "or more\n",
        peak_dbfs(out), full_scale);
}
