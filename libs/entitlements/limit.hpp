// Names of the quantities a plan bounds. The values are the server's; the
// client only reads a name back from a plan-limit error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace entitlements {

enum class LimitKey : std::uint8_t {
    MaxMembers,
    MaxConcurrentVoice,
    MaxVoiceBitrateKbps,
    MaxMusicBitrateKbps,
    MaxStreamResolution,
    MaxStreamFps,
    MaxConcurrentStreams,
    MaxFileSizeBytes,
    StorageQuotaBytes,
    MaxBots,
    CustomEmojiSlots,
    AuditLogRetentionDays,
    VanityInvite,
};

inline constexpr std::array<std::string_view, 13> kLimitKeyNames = {
    "max_members",        "max_concurrent_voice",   "max_voice_bitrate_kbps",
    "max_music_bitrate_kbps", "max_stream_resolution", "max_stream_fps",
    "max_concurrent_streams", "max_file_size_bytes", "storage_quota_bytes",
    "max_bots",           "custom_emoji_slots",     "audit_log_retention_days",
    "vanity_invite",
};

// The snake_case name.
std::string_view to_string(LimitKey key);
// The CamelCase diagnostic name.
std::string_view debug_name(LimitKey key);
// Exact, case-sensitive match; on failure the text itself comes back.
std::expected<LimitKey, std::string> parse_limit_key(std::string_view text);

}  // namespace entitlements
