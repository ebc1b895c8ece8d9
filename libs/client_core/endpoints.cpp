/*
 * Turns a row of the endpoint table into the request target that goes on the wire. A caller picks
 * a row and hands `target` its path segments and query values; the row's path and keys decide
 * where each one lands. Counts are checked against the row, so a mismatch throws instead of
 * yielding a wrong URL.
 */
#include "client_core/endpoints.hpp"

#include <stdexcept>

namespace client_core::endpoints {

namespace {

// Filled by hand: a row declared in the header but not listed here is missing from what `table`
// returns.
constexpr Endpoint kTable[] = {
    kCurrentUser, kLogin,         kRegister,      kAvailability,  kLogout,        kListMessages,
    kCatchUp,     kCreateMessage, kEditMessage,   kDeleteMessage, kTyping,        kUpload,
    kCreateGuild, kUpdateGuild,   kGuild,         kCreateChannel, kUpdateChannel, kDeleteChannel,
    kCreateRole,  kUpdateRole,    kDeleteRole,    kAssignRole,    kRemoveRole,    kKickMember,
    kNudge,       kCreateInvite,  kListInvites,   kDeleteInvite,  kJoinInvite,    kPreviewInvite,
    kListBots,    kCreateBot,     kResetBotToken, kDeleteBot,     kAdminOverview, kAdminUsers,
    kAdminGuilds, kAdminSetPlan,  kVoiceState,
    kMoveVoiceMember, kDisconnectVoiceMember,
    kUpdateMe,    kOpenDm,        kLeaveDm,     kAddFriend,     kAcceptFriend, kRemoveFriend,
};

// Unused slots of the fixed two-key array are empty strings, so only the non-empty ones count: 2
// for `kListMessages`, 0 for `kLogout`.
std::size_t query_keys(const Endpoint& endpoint) {
    std::size_t n = 0;
    for (auto key : endpoint.query)
        if (!key.empty()) ++n;
    return n;
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const Endpoint> table() {
    return kTable;
}

// For `kListMessages` with segment "7" and the values {nullopt, "50"} the result is
// "/v1/channels/7/messages?limit=50".
std::string target(const Endpoint& endpoint, std::initializer_list<std::string_view> segments,
                   std::initializer_list<std::optional<std::string>> query) {
    // An empty list means no query at all; otherwise each key needs an entry, with nullopt for one
    // to leave out, because values pair with keys by position.
    if (query.size() != 0 && query.size() != query_keys(endpoint))
        throw std::logic_error("query values do not match the endpoint");
    std::string out;
    const std::string_view path = endpoint.path;
    auto segment = segments.begin();
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path.compare(i, 2, "{}") == 0) {
            if (segment == segments.end()) throw std::logic_error("too few path segments");
            out += *segment++;
            // Steps over the "}" as well; the loop's own increment passes the "{".
            ++i;
        } else {
            out += path[i];
        }
    }
    if (segment != segments.end()) throw std::logic_error("too many path segments");
    char separator = '?';
    auto value = query.begin();
    for (std::size_t k = 0; value != query.end(); ++k, ++value) {
        // The loop header still advances `k` for a skipped value, so later values keep their own
        // keys, and "?" stays reserved for the first pair written.
        if (!*value) continue;
        out += separator;
        out += endpoint.query[k];
        out += '=';
        out += **value;
        separator = '&';
    }
    return out;
}

}  // namespace client_core::endpoints
