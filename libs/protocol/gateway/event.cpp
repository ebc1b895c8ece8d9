#include "protocol/gateway/event.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::gateway::event {

bool supersedes(const PresenceUpdate& update, const PresenceUpdate& held) {
    return update.user_id == held.user_id && update.version >= held.version;
}

bool apply_presence(std::optional<PresenceUpdate>& held, PresenceUpdate update) {
    if (held && !supersedes(update, *held)) return false;
    held = std::move(update);
    return true;
}

std::string debug_string(const PresenceUpdate& p) {
    namespace debug = model::debug;
    return debug::record("PresenceUpdate", {{"user_id", debug::text(p.user_id)},
                                            {"status", debug::text(p.status)},
                                            {"version", debug::text(p.version)},
                                            {"platforms", debug::text(p.platforms)}});
}

std::string debug_string(const Nudge& n) {
    namespace debug = model::debug;
    return debug::record("Nudge",
                         {{"guild_id", debug::text(n.guild_id)}, {"from", debug::text(n.from)}});
}

std::string debug_string(const MessageDelete& p) {
    namespace debug = model::debug;
    return debug::record("MessageDelete",
                         {{"id", debug::text(p.id)}, {"channel_id", debug::text(p.channel_id)}});
}

std::string debug_string(const ChannelDelete& p) {
    namespace debug = model::debug;
    return debug::record("ChannelDelete",
                         {{"id", debug::text(p.id)}, {"guild_id", debug::text(p.guild_id)}});
}

std::string debug_string(const GuildMemberAdd& p) {
    namespace debug = model::debug;
    return debug::record("GuildMemberAdd",
                         {{"member", debug::text(p.member)}, {"user", debug::text(p.user)}});
}

std::string debug_string(const GuildMemberRemove& p) {
    namespace debug = model::debug;
    return debug::record("GuildMemberRemove", {{"guild_id", debug::text(p.guild_id)},
                                               {"user_id", debug::text(p.user_id)}});
}

std::string debug_string(const TypingStart& p) {
    namespace debug = model::debug;
    return debug::record("TypingStart", {{"channel_id", debug::text(p.channel_id)},
                                         {"user_id", debug::text(p.user_id)}});
}

std::string debug_string(const GuildRoleDelete& p) {
    namespace debug = model::debug;
    return debug::record("GuildRoleDelete", {{"guild_id", debug::text(p.guild_id)},
                                             {"role_id", debug::text(p.role_id)}});
}

std::string debug_string(const RelationshipRemove& p) {
    namespace debug = model::debug;
    return debug::record("RelationshipRemove", {{"user_id", debug::text(p.user_id)}});
}

std::string debug_string(const DmDelete& p) {
    namespace debug = model::debug;
    return debug::record("DmDelete", {{"id", debug::text(p.id)}});
}

}  // namespace protocol::gateway::event
