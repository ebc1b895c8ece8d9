/*
 * Turns limit keys into their two names and parses the snake_case one back, with the enum value
 * serving as the index into both tables.
 */
#include "entitlements/limit.hpp"

namespace entitlements {

namespace {
// Same order as LimitKey; a new key needs its entry at the same position here and in
// kLimitKeyNames.
constexpr std::array<std::string_view, 13> kLimitDebugNames = {
    "MaxMembers",           "MaxConcurrentVoice",   "MaxVoiceBitrateKbps",
    "MaxMusicBitrateKbps",  "MaxStreamResolution",  "MaxStreamFps",
    "MaxConcurrentStreams", "MaxFileSizeBytes",     "StorageQuotaBytes",
    "MaxBots",              "CustomEmojiSlots",     "AuditLogRetentionDays",
    "VanityInvite",
};
}  // namespace

std::string_view to_string(LimitKey key) { return kLimitKeyNames[static_cast<std::size_t>(key)]; }

std::string_view debug_name(LimitKey key) {
    return kLimitDebugNames[static_cast<std::size_t>(key)];
}

std::expected<LimitKey, std::string> parse_limit_key(std::string_view text) {
    for (std::size_t i = 0; i < kLimitKeyNames.size(); ++i) {
        // The position is the enum value: "max_bots" sits at index 9, which is LimitKey::MaxBots.
        if (kLimitKeyNames[i] == text) return static_cast<LimitKey>(i);
    }
    return std::unexpected(std::string(text));
}

}  // namespace entitlements
