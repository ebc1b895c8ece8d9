/*
 * Renders a bot, and a bot with its token, as debug texts; the token shows only as its redaction.
 */
#include "protocol/rest/bot.hpp"

#include <fmt/format.h>

#include "protocol/rest/debug.hpp"

namespace protocol::rest {

// `creator_id` is unwrapped by hand, to the same Some(...) or None form that `debug::text` gives
// optional strings.
std::string debug_string(const Bot& bot) {
    return fmt::format("Bot {{ user: {}, guild_id: {}, creator_id: {}, created_at: {} }}",
                       debug_string(bot.user), debug_string(bot.guild_id),
                       bot.creator_id ? "Some(" + debug_string(*bot.creator_id) + ")" : "None",
                       debug_string(bot.created_at));
}

std::string debug_string(const BotToken& token) {
    return fmt::format("BotToken {{ bot: {}, token: {} }}", debug_string(token.bot),
                       debug_string(token.token));
}

}  // namespace protocol::rest
