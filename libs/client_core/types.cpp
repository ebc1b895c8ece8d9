/*
 * Writes a voice notice as one flat JSON object by hand, because the keys that follow the tag
 * differ with the alternative the variant holds.
 */
#include "client_core/types.hpp"

void protocol::json::Codec<client_core::VoiceNotice>::write(
    Writer& w, const client_core::VoiceNotice& notice) {
    using N = client_core::VoiceNotice;
    w.raw('{');
    w.key("kind");
    // Commas are written by hand before each further key. An alternative added to the variant
    // without a branch here would leave "kind" without a value.
    if (std::holds_alternative<N::OtherDevice>(notice.kind)) {
        w.string("otherDevice");
    } else if (const auto* moved = std::get_if<N::Moved>(&notice.kind)) {
        w.string("moved");
        w.raw(',');
        w.key("guildId");
        Codec<Snowflake>::write(w, moved->guild_id);
        w.raw(',');
        w.key("channelId");
        Codec<Snowflake>::write(w, moved->channel_id);
        w.raw(',');
        w.key("by");
        Codec<Snowflake>::write(w, moved->by);
    } else if (const auto* gone = std::get_if<N::Disconnected>(&notice.kind)) {
        w.string("disconnected");
        w.raw(',');
        w.key("guildId");
        Codec<Snowflake>::write(w, gone->guild_id);
        w.raw(',');
        w.key("by");
        Codec<Snowflake>::write(w, gone->by);
    }
    w.raw('}');
}
