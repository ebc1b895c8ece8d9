/*
 * Applies the user's own voice controls: mute and deafen, sound effects, per-user volumes and
 * push-to-talk. Settings that persist go into the preferences first and are saved, and then
 * whatever is running, the audio engine or the voice session, is brought in line, so a change made
 * outside a call is kept too. The engine pointer is used here only under engine_mutex, while the
 * session is copied out of the voice holder and called once that read has ended.
 */
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "client_core/voice_support.hpp"
#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/sfx.hpp"
#include "media_engine/audio/standalone.hpp"

namespace client_core {

namespace voice {

void save_prefs(Inner& inner) {
    (void)save_preferences(inner);
}

void set_mute(Inner& inner, bool deafen, bool on) {
    const auto flags = inner.preferences.write([&](Preferences& p) {
        if (deafen) {
            // self_mute is left alone, so a user who was muted before deafening is still muted
            // after undeafening.
            p.self_deaf = on;
        } else {
            p.self_mute = on;
            // Unmuting also undeafens, while muting keeps self_deaf as it was.
            p.self_deaf = p.self_deaf && on;
        }
        // Deafened counts as muted for the engine, the session and the server, though the stored
        // self_mute does not change: self_mute false with self_deaf true gives {true, true}.
        return SharedPreferences::VoiceFlags{p.self_mute || p.self_deaf, p.self_deaf};
    });
    save_prefs(inner);
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        if (inner.voice.engine) {
            inner.voice.engine->set_muted(flags.self_mute);
            inner.voice.engine->set_deafened(flags.self_deaf);
        }
    }
    struct Seen {
        std::shared_ptr<VoiceSession> session;
        std::optional<Snowflake> guild;
    };
    const Seen seen = inner.voice.read([](const VoiceHolder& v) {
        Seen s{v.session, std::nullopt};
        // The server is told only while connected to a guild's channel; the session, if there is
        // one, gets the mute flag in either case.
        if (v.state == VoiceConnection::Connected && v.has_channel()) s.guild = v.guild_id;
        return s;
    });
    if (seen.session) seen.session->set_muted(flags.self_mute);
    if (seen.guild) push_voice_flags(inner, *seen.guild, flags.self_mute, flags.self_deaf);
    emit_voice(inner);
}

void play_sound(Inner& inner, SoundEffect effect) {
    const auto [effects_volume, device] = inner.preferences.read([](const Preferences& p) {
        return std::pair(p.audio.effects_volume, p.audio.output_device);
    });
    // A nudge ignores the effects volume and sounds even when that is 0.
    const float volume = effect == SoundEffect::Nudge ? 1.0f : effects_volume;
    // Written as a negation so that a NaN volume is dropped along with zero and negative ones.
    if (!(volume > 0)) return;
    auto samples = ma::sfx::samples(static_cast<std::uint8_t>(effect), volume);
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        if (inner.voice.engine) {
            inner.voice.engine->handle().play_sfx(samples);
            return;
        }
    }
    // Without an engine the virtual pair has no output to play on.
    if (inner.config.audio_backend.is_virtual()) return;
    try {
        // The voice holder joins the thread before the client goes, but a client kept to the
        // process's end may go after the log registry: the thread holds its own logger.
        inner.voice.start_sound([device, samples = std::move(samples), logger = log()]() mutable {
            pthread_setname_np(pthread_self(), "kestro-sfx");
            if (auto played = ma::sfx::play_standalone(device, std::move(samples)); !played)
                logger->debug("sound effect failed: {}", played.error().text());
        });
    } catch (const std::system_error& e) {
        log()->debug("sound effect thread: {}", e.what());
    }
}

void set_volume(Inner& inner, Snowflake user_id, bool stream, float volume) {
    // std::clamp would let NaN through, so anything not finite falls back to the neutral 1.0
    // first.
    if (!std::isfinite(volume)) volume = 1.0f;
    volume = std::clamp(volume, 0.0f, 2.0f);
    inner.preferences.write([&](Preferences& p) {
        auto [it, inserted] = p.user_volumes.try_emplace(user_id, UserVolumes{});
        (stream ? it->second.stream : it->second.voice) = volume;
        // An entry with both volumes at 1.0 says nothing, so it goes: voice set to 0.5 and later
        // back to 1.0 leaves no trace if stream is 1.0 as well.
        if (it->second.voice == 1.0f && it->second.stream == 1.0f) p.user_volumes.erase(it);
    });
    save_prefs(inner);
    auto session = inner.voice.read([](const VoiceHolder& v) { return v.session; });
    if (session)
        session->set_participant_volume(identity_of(user_id),
                                        stream ? AudioKind::Stream : AudioKind::Voice, volume);
}

void set_push_to_talk(Inner& inner, bool down) {
    inner.voice.write([&](VoiceHolder& v) { v.ptt_down = down; });
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        if (inner.voice.engine) inner.voice.engine->set_push_to_talk(down);
    }
    inner.voice.control()->set_push_to_talk(down);
}

void set_ptt_binding(Inner& inner, std::optional<PttBinding> binding) {
    // all_of holds for an empty range, so an empty code clears the binding just as a blank one
    // does.
    if (binding && std::ranges::all_of(binding->code, [](unsigned char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        }))
        binding.reset();
    inner.preferences.write([&](Preferences& p) { p.ptt_binding = std::move(binding); });
    save_prefs(inner);
}

}  // namespace voice

}  // namespace client_core
