/*
 * Holds the client's picture of the server (guilds, channels, members, presences, DMs,
 * relationships and message windows) and keeps it current by applying gateway events. `apply`
 * handles each kind of event, mostly through helpers that change a guild's snapshot and the
 * indexes over it together: `channel_guilds_` from channel to guild, `members_` to places in the
 * member and presence lists, and `user_guilds_` from user to guilds. These indexes store positions
 * and pointers, so the lists must be changed through the helpers. Changes that can leave the
 * channel index out of date clear `index_settled_`, and `rebuild_index` repairs it later.
 * `SharedStore` puts a mutex and a session generation around a `Store`.
 */
#include "client_core/store.hpp"

#include <algorithm>

#include "server_core/permissions.hpp"

namespace client_core::store {

namespace {

using protocol::Permissions;
using protocol::gateway::event::Kind;
namespace ev = protocol::gateway::event;

// Role and channel lists are kept in the order the page lists them.
template <class T>
void sort_by_position(std::vector<T>& items) {
    // Equal positions fall back to the id, so the order does not depend on arrival. Position 2
    // with id 9, position 1 with id 5 and position 1 with id 3 end up as ids 3, 5, 9.
    std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
        if (a.position != b.position) return a.position < b.position;
        return a.id < b.id;
    });
}

// Takes entry `at` out of `list` by moving the last entry into its place and telling `moved`
// where it went (the last entry is the one its user's index names), so that a removal costs the
// same in a list of any length.
template <class T, class Moved>
void remove_swapping(std::vector<T>& list, std::uint32_t at, Moved moved) {
    // `at` must be a valid place. Removing place 1 from [A, B, C, D] moves D there, calls
    // `moved(D, 1)` and leaves [A, D, C]. The last entry is simply popped, which avoids moving it
    // onto itself, and `moved` is not called.
    if (at + 1 != list.size()) {
        list[at] = std::move(list.back());
        moved(list[at], at);
    }
    list.pop_back();
}

// Linear search for snapshots that have no index, such as one not yet in a store. The first match
// wins, as it does in `index_members`.
protocol::rest::GuildMember* scan_members(GuildSnapshot& snapshot, Snowflake user_id) {
    for (auto& entry : snapshot.members)
        if (entry.user.id == user_id) return &entry;
    return nullptr;
}

// Reduces a snapshot to what the user's own member may see. It only takes channels away: a channel
// the user may see again is not brought back here. Without an own member nothing changes.
void recompute_for(GuildSnapshot& snapshot, const protocol::rest::GuildMember* own) {
    if (!own) return;
    const server_core::PermissionResolver resolver(snapshot.guild, snapshot.roles);
    snapshot.permissions = resolver.base_permissions(own->member);

    std::vector<protocol::rest::ChannelPermissions> entries;
    entries.reserve(snapshot.channels.size());
    // The predicate also collects: it runs once per channel and records the permissions of each
    // one it keeps, so the two lists come out with the same channels.
    std::erase_if(snapshot.channels, [&](const Channel& channel) {
        const Permissions p = resolver.channel_permissions(own->member, channel);
        if (!p.contains(Permissions::VIEW_CHANNEL)) return true;
        entries.push_back({channel.id, p});
        return false;
    });
    snapshot.channel_permissions = std::move(entries);

    // Has to follow the channel filter, because it drops every voice state whose channel is no
    // longer in the list, along with those that name none.
    std::erase_if(snapshot.voice_states, [&](const protocol::model::VoiceState& state) {
        if (!state.channel_id) return true;
        return std::none_of(snapshot.channels.begin(), snapshot.channels.end(),
                            [&](const Channel& c) { return c.id == *state.channel_id; });
    });
}

}  // namespace

// Scans instead of using an index, so it works on a snapshot outside a `Store`. Stored snapshots
// go through `recompute_own`, which also marks the channel index as out of date.
void recompute_permissions(GuildSnapshot& snapshot, Snowflake user_id) {
    recompute_for(snapshot, scan_members(snapshot, user_id));
}

// A size of 0 is raised to 1, so a window has room for at least one message.
Store::Store(std::size_t window_size) : window_size_(window_size == 0 ? 1 : window_size) {}

Store::Store(const Store& other) : Store(other.window_size_) {
    *this = other;
}

// Written by hand because `members_` holds pointers into `guilds_`, which must be turned to this
// store's own snapshots. A new data member has to be added here and, if it belongs to a session,
// in `clear`.
Store& Store::operator=(const Store& other) {
    if (this == &other) return *this;
    dms = other.dms;
    relationships = other.relationships;
    me = other.me;
    status = other.status;
    window_size_ = other.window_size_;
    guilds_ = other.guilds_;
    channel_guilds_ = other.channel_guilds_;
    windows_ = other.windows_;
    members_ = other.members_;
    user_guilds_ = other.user_guilds_;
    index_settled_ = other.index_settled_;
    // Copied, the index still points at the other store's snapshots.
    for (auto& [id, snapshot] : guilds_) members_[id].snapshot = &snapshot;
    return *this;
}

// The window size is a setting and stays. The index counts as settled because an empty index
// matches an empty set of guilds.
void Store::clear() {
    dms.clear();
    relationships.clear();
    me.reset();
    status = StatusSetting::Online;
    guilds_.clear();
    channel_guilds_.clear();
    windows_.clear();
    members_.clear();
    user_guilds_.clear();
    index_settled_ = true;
}

GuildSnapshot* Store::find_guild(Snowflake guild_id) {
    auto it = guilds_.find(guild_id);
    return it == guilds_.end() ? nullptr : &it->second;
}

const GuildSnapshot* Store::guild(Snowflake guild_id) const {
    auto it = guilds_.find(guild_id);
    return it == guilds_.end() ? nullptr : &it->second;
}

const ChannelCache* Store::window(Snowflake channel_id) const {
    auto it = windows_.find(channel_id);
    return it == windows_.end() ? nullptr : &it->second;
}

std::optional<Snowflake> Store::guild_of_channel(Snowflake channel_id) const {
    auto it = channel_guilds_.find(channel_id);
    if (it == channel_guilds_.end()) return std::nullopt;
    return it->second;
}

// The span looks into the user's list in `user_guilds_`, so it must not be held across a call that
// links or unlinks that user. The loops in `apply` change only presences and user data while they
// hold it.
std::span<const Snowflake> Store::guilds_of(Snowflake user_id) const {
    auto it = user_guilds_.find(user_id);
    if (it == user_guilds_.end()) return {};
    return {it->second.data(), it->second.size()};
}

// The slot is this guild's place in the user's list. Keeping it in the entry lets `unlink_member`
// remove the guild without a search.
void Store::link_member(Snowflake guild_id, Snowflake user_id, MemberIndex::Entry& entry) {
    UserGuilds& guilds = user_guilds_[user_id];
    entry.slot = static_cast<std::uint32_t>(guilds.size());
    guilds.push_back(guild_id);
}

// For a user in guilds [G1, G2, G3], removing slot 0 gives [G3, G2], and G3's entry for the user
// gets slot 0.
void Store::unlink_member(Snowflake user_id, std::uint32_t slot) {
    auto it = user_guilds_.find(user_id);
    if (it == user_guilds_.end()) return;
    UserGuilds& guilds = it->second;
    // The same swap as in a member list: the user's last guild takes the slot, and that
    // guild's entry for the user learns its new slot.
    if (slot + 1 != guilds.size()) {
        guilds[slot] = guilds.back();
        // Looked up without a check: each guild in a user's list has an index with an entry for
        // that user. Code that breaks this pairing breaks this line.
        members_.find(guilds[slot])->second.at.find(user_id)->second.slot = slot;
    }
    guilds.pop_back();
    // Users without a shared guild are dropped, so the map does not grow with everyone ever seen.
    if (guilds.empty()) user_guilds_.erase(it);
}

// Walking `at` while unlinking works because a swap rewrites the slot of another guild's entry and
// leaves this map alone. The guild's index must still exist at this point.
void Store::unlink_guild(const MemberIndex& index) {
    for (const auto& [user_id, entry] : index.at) unlink_member(user_id, entry.slot);
}

// Rebuilds the guild's index from the lists. The old entries are unlinked first, otherwise the
// users would list this guild twice. The snapshot need not be in `guilds_` yet, and setting the
// index's pointer to it is left to `store_snapshot`.
void Store::index_members(const GuildSnapshot& snapshot) {
    const Snowflake guild_id = snapshot.guild.id;
    MemberIndex& index = members_[guild_id];
    unlink_guild(index);
    index.at.clear();
    index.duplicates = false;
    index.at.reserve(snapshot.members.size());
    for (std::size_t i = 0; i < snapshot.members.size(); ++i) {
        const Snowflake user_id = snapshot.members[i].user.id;
        auto [it, added] =
            index.at.try_emplace(user_id, MemberIndex::Entry{static_cast<std::uint32_t>(i), 0});
        // The first entry of a user is the one indexed. For members [U1, U2, U1] the index holds
        // U1 at 0 and U2 at 1, and the third entry sets `duplicates`, which sends removals and
        // user updates down the path that walks the whole list.
        if (added)
            link_member(guild_id, user_id, it->second);
        else
            index.duplicates = true;
    }
    index.presence_at.clear();
    index.presence_at.reserve(snapshot.presences.size());
    // Here the last presence of a user wins, unlike the members above.
    for (std::size_t i = 0; i < snapshot.presences.size(); ++i)
        index.presence_at.insert_or_assign(snapshot.presences[i].user_id,
                                           static_cast<std::uint32_t>(i));
}

// The pointer leads into the member vector and is good only until a member is added or removed. A
// guild without an index falls back to the scan.
protocol::rest::GuildMember* Store::find_member(GuildSnapshot& snapshot, Snowflake user_id) {
    auto index = members_.find(snapshot.guild.id);
    if (index == members_.end()) return scan_members(snapshot, user_id);
    auto it = index->second.at.find(user_id);
    return it == index->second.at.end() ? nullptr : &snapshot.members[it->second.member];
}

// Expects a user who is not in the list yet; `apply` asks `find_member` first. The place and the
// id are taken before the entry is moved away.
void Store::add_member(GuildSnapshot& snapshot, protocol::rest::GuildMember entry) {
    const auto at = static_cast<std::uint32_t>(snapshot.members.size());
    const Snowflake user_id = entry.user.id;
    snapshot.members.push_back(std::move(entry));
    auto [it, added] =
        members_[snapshot.guild.id].at.try_emplace(user_id, MemberIndex::Entry{at, 0});
    if (added) link_member(snapshot.guild.id, user_id, it->second);
}

// No reader depends on the order of the members or the presences: the page sorts its member
// list itself.
void Store::remove_member(GuildSnapshot& snapshot, Snowflake user_id) {
    MemberIndex& index = members_[snapshot.guild.id];
    // With duplicates the index knows only one entry per user, so a swap would leave the others
    // behind. All are erased and the index is built anew, which also works out afresh whether
    // duplicates remain.
    if (index.duplicates) {
        std::erase_if(snapshot.members, [&](const auto& m) { return m.user.id == user_id; });
        std::erase_if(snapshot.presences, [&](const auto& p) { return p.user_id == user_id; });
        index_members(snapshot);
        return;
    }
    auto it = index.at.find(user_id);
    if (it == index.at.end()) return;
    // Copied, because erasing the iterator ends the entry's life while its slot and place are
    // still needed.
    const MemberIndex::Entry entry = it->second;
    index.at.erase(it);
    unlink_member(user_id, entry.slot);
    // Removing A from [A, B, C] gives [C, B], and C's entry is corrected to place 0.
    remove_swapping(snapshot.members, entry.member, [&](const auto& moved, std::uint32_t at) {
        index.at.find(moved.user.id)->second.member = at;
    });
    drop_presence(snapshot, index, user_id);
}

// A member without a listed presence is normal and needs no work. The place is read before the
// index entry goes.
void Store::drop_presence(GuildSnapshot& snapshot, MemberIndex& index, Snowflake user_id) {
    auto it = index.presence_at.find(user_id);
    if (it == index.presence_at.end()) return;
    const std::uint32_t at = it->second;
    index.presence_at.erase(it);
    remove_swapping(snapshot.presences, at, [&](const auto& moved, std::uint32_t place) {
        index.presence_at[moved.user_id] = place;
    });
}

void Store::apply_presence(GuildSnapshot& snapshot, MemberIndex& index,
                           const ev::PresenceUpdate& update) {
    auto it = index.presence_at.find(update.user_id);
    // A listed presence gives way only to an update that `ev::supersedes` accepts, so events may
    // arrive in any order.
    if (it != index.presence_at.end()) {
        ev::PresenceUpdate& held = snapshot.presences[it->second];
        if (ev::supersedes(update, held)) held = update;
        return;
    }
    // A member the list leaves out is offline as of the snapshot's presenceVersion. An offline
    // presence is listed too, with its version: left out, a reader would take the member as
    // offline only as of that older version and keep an online presence it holds from between.
    if (update.version < snapshot.presence_version) return;
    // Reached by updates at least as new as the snapshot: with presence version 7, an update of
    // version 6 is dropped and one of version 7 is listed. The index takes the size before the
    // append, which is the new entry's place.
    index.presence_at.emplace(update.user_id, static_cast<std::uint32_t>(snapshot.presences.size()));
    snapshot.presences.push_back(update);
}

// The index entry and the message window go together, since a window is kept only for a channel
// that is indexed.
void Store::unindex_channel(Snowflake channel_id) {
    channel_guilds_.erase(channel_id);
    windows_.erase(channel_id);
}

// Stores or replaces a guild and returns the channels that vanished with the old version, whose
// windows the caller has to deal with. With old channels 1, 2, 3 and new ones 2, 3, 4, all three
// old ids are collected, 2 and 3 are indexed again, and only 1 is returned.
std::vector<Snowflake> Store::store_snapshot(GuildSnapshot snapshot) {
    const Snowflake id = snapshot.guild.id;
    std::vector<Snowflake> gone;
    if (auto it = guilds_.find(id); it != guilds_.end()) {
        // Only the entries that point here: a channel id listed by another guild as well stays
        // indexed under that guild.
        for (const Channel& c : it->second.channels) {
            auto entry = channel_guilds_.find(c.id);
            if (entry != channel_guilds_.end() && entry->second == id) {
                channel_guilds_.erase(entry);
                gone.push_back(c.id);
            }
        }
    }
    for (const Channel& c : snapshot.channels) channel_guilds_[c.id] = id;
    // Must come before the move below, which leaves `snapshot` without its lists. The places stay
    // right because the lists move over unchanged.
    index_members(snapshot);
    members_[id].snapshot = &guilds_.insert_or_assign(id, std::move(snapshot)).first->second;
    // A channel id that another guild lists as well may just have changed hands; the next
    // `rebuild_index` settles which guild has it.
    index_settled_ = false;
    // Drops the ids that the new snapshot has put back into the index.
    std::erase_if(gone, [&](Snowflake c) { return channel_guilds_.contains(c); });
    return gone;
}

// Message windows are not cleared, so those of channels still listed survive a full reload. The
// ids `store_snapshot` returns can be ignored, because the last step drops every window without an
// indexed channel, and it has to wait until all guilds are in.
void Store::replace_guilds(std::vector<GuildSnapshot> snapshots) {
    guilds_.clear();
    channel_guilds_.clear();
    members_.clear();
    user_guilds_.clear();
    for (GuildSnapshot& snapshot : snapshots) store_snapshot(std::move(snapshot));
    drop_unindexed_windows();
}

void Store::upsert_guild(GuildSnapshot snapshot) {
    for (Snowflake channel_id : store_snapshot(std::move(snapshot))) windows_.erase(channel_id);
}

void Store::remove_guild(Snowflake guild_id) {
    auto it = guilds_.find(guild_id);
    if (it == guilds_.end()) return;
    for (const Channel& c : it->second.channels) unindex_channel(c.id);
    guilds_.erase(it);
    if (auto index = members_.find(guild_id); index != members_.end()) {
        // Unlinking reads this index and corrects the slots of the users' other guilds, so it
        // comes before the erase.
        unlink_guild(index->second);
        members_.erase(index);
    }
    // A channel id listed by another guild too has lost its entry above; the next rebuild restores
    // it under that guild.
    index_settled_ = false;
}

// A created DM goes to the front even if it is already listed, while an update keeps its place. An
// update for an unknown DM is inserted at the front as well.
void Store::upsert_dm(const DmChannel& channel, bool created) {
    auto it = std::find_if(dms.begin(), dms.end(),
                           [&](const DmChannel& d) { return d.id == channel.id; });
    if (it != dms.end() && !created) {
        *it = channel;
        return;
    }
    if (it != dms.end()) dms.erase(it);
    dms.insert(dms.begin(), channel);
}

// Adds or replaces a channel as the user may see it. Without `me` or the guild nothing happens;
// when the own member is not in the list, the channel is kept but gets no permissions entry.
void Store::upsert_channel(const Channel& channel) {
    if (!me) return;
    GuildSnapshot* snapshot = find_guild(channel.guild_id);
    if (!snapshot) return;

    const protocol::rest::GuildMember* own = find_member(*snapshot, me->id);
    Permissions permissions;
    if (own) {
        const server_core::PermissionResolver resolver(snapshot->guild, snapshot->roles);
        permissions = resolver.channel_permissions(own->member, channel);
    }
    // The old entry goes first in either case, so a channel has at most one permissions entry
    // afterwards.
    std::erase_if(snapshot->channel_permissions,
                  [&](const auto& entry) { return entry.channel_id == channel.id; });
    index_settled_ = false;

    // An update can take the view permission away. The channel then disappears as if deleted,
    // along with its voice states and its message window.
    if (own && !permissions.contains(Permissions::VIEW_CHANNEL)) {
        std::erase_if(snapshot->channels, [&](const Channel& c) { return c.id == channel.id; });
        std::erase_if(snapshot->voice_states,
                      [&](const auto& state) { return state.channel_id == channel.id; });
        unindex_channel(channel.id);
        return;
    }

    if (own) snapshot->channel_permissions.push_back({channel.id, permissions});
    auto it = std::find_if(snapshot->channels.begin(), snapshot->channels.end(),
                           [&](const Channel& c) { return c.id == channel.id; });
    if (it != snapshot->channels.end())
        *it = channel;
    else
        snapshot->channels.push_back(channel);
    // Sorted again after a replacement too, since the update may have changed the position.
    sort_by_position(snapshot->channels);
    channel_guilds_[channel.id] = snapshot->guild.id;
}

// Comparing the counts is enough to notice a change, because `recompute_for` removes channels and
// never adds any.
void Store::recompute_own(GuildSnapshot& snapshot) {
    if (!me) return;
    const std::size_t before = snapshot.channels.size();
    recompute_for(snapshot, find_member(snapshot, me->id));
    if (snapshot.channels.size() != before) index_settled_ = false;
}

void Store::drop_unindexed_windows() {
    std::erase_if(windows_,
                  [&](const auto& entry) { return !channel_guilds_.contains(entry.first); });
}

// The early return keeps this cheap for events that call it as a precaution, such as a change to
// another member. The index is complete before windows are dropped, or windows of listed channels
// would be lost.
void Store::rebuild_index() {
    if (index_settled_) return;
    channel_guilds_.clear();
    // Ascending guild order, so a channel id listed twice ends up under the larger guild id.
    for (const auto& [guild_id, snapshot] : guilds_)
        for (const Channel& c : snapshot.channels) channel_guilds_[c.id] = guild_id;
    drop_unindexed_windows();
    index_settled_ = true;
}

void Store::apply(const Event& event) {
    // An event whose kind is not known is ignored. Within the switch each `get_if` is dereferenced
    // unchecked, because the case has already established the kind.
    const std::optional<Kind> kind = event.kind();
    if (!kind) return;

    switch (*kind) {
        case Kind::MessageCreate:
            insert_live_message(*event.get_if<Kind::MessageCreate>());
            return;
        case Kind::MessageUpdate: {
            const Message& message = *event.get_if<Kind::MessageUpdate>();
            auto it = windows_.find(message.channel_id);
            if (it == windows_.end()) return;
            const Position at = search(it->second.messages, message.id);
            // Replaces a message the window holds and never inserts one, so an edit of a message
            // outside the window leaves no trace.
            if (at.found) it->second.messages[at.index] = message;
            return;
        }
        case Kind::MessageDelete: {
            const ev::MessageDelete& payload = *event.get_if<Kind::MessageDelete>();
            auto it = windows_.find(payload.channel_id);
            if (it == windows_.end()) return;
            auto& messages = it->second.messages;
            const Position at = search(messages, payload.id);
            // Erased in place rather than swapped with the last, which keeps the messages in the
            // order `search` works on.
            if (at.found) messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(at.index));
            return;
        }
        case Kind::ChannelCreate:
            upsert_channel(*event.get_if<Kind::ChannelCreate>());
            return;
        case Kind::ChannelUpdate:
            upsert_channel(*event.get_if<Kind::ChannelUpdate>());
            rebuild_index();
            return;
        case Kind::ChannelDelete: {
            const ev::ChannelDelete& payload = *event.get_if<Kind::ChannelDelete>();
            if (GuildSnapshot* g = find_guild(payload.guild_id)) {
                std::erase_if(g->channels, [&](const Channel& c) { return c.id == payload.id; });
                std::erase_if(g->channel_permissions,
                              [&](const auto& entry) { return entry.channel_id == payload.id; });
                std::erase_if(g->voice_states,
                              [&](const auto& state) { return state.channel_id == payload.id; });
            }
            // Done even when the guild is not held, so no window outlives its channel.
            unindex_channel(payload.id);
            index_settled_ = false;
            return;
        }
        case Kind::GuildMemberAdd: {
            const ev::GuildMemberAdd& payload = *event.get_if<Kind::GuildMemberAdd>();
            GuildSnapshot* g = find_guild(payload.member.guild_id);
            if (!g) return;
            // A member already known is overwritten in place, which keeps the index free of second
            // entries.
            if (auto* entry = find_member(*g, payload.user.id))
                *entry = {payload.member, payload.user};
            else
                add_member(*g, {payload.member, payload.user});
            return;
        }
        case Kind::GuildMemberRemove: {
            const ev::GuildMemberRemove& payload = *event.get_if<Kind::GuildMemberRemove>();
            // The user's own removal means leaving the guild, so the whole snapshot goes with its
            // channels and windows.
            if (me && me->id == payload.user_id) {
                remove_guild(payload.guild_id);
                return;
            }
            GuildSnapshot* g = find_guild(payload.guild_id);
            if (!g) return;
            remove_member(*g, payload.user_id);
            std::erase_if(g->voice_states,
                          [&](const auto& state) { return state.user_id == payload.user_id; });
            return;
        }
        case Kind::GuildMemberUpdate: {
            const protocol::model::Member& member = *event.get_if<Kind::GuildMemberUpdate>();
            if (GuildSnapshot* g = find_guild(member.guild_id)) {
                // The new member data has to be in the list before `recompute_own`, which reads
                // the user's roles from there.
                if (auto* entry = find_member(*g, member.user_id)) entry->member = member;
                if (me && me->id == member.user_id) recompute_own(*g);
            }
            rebuild_index();
            return;
        }
        case Kind::VoiceStateUpdate: {
            const auto& state = *event.get_if<Kind::VoiceStateUpdate>();
            GuildSnapshot* g = find_guild(state.guild_id);
            if (!g) return;
            // A user has at most one voice state per guild. The old one is always removed, and an
            // update without a channel, which means leaving voice, adds nothing.
            std::erase_if(g->voice_states,
                          [&](const auto& s) { return s.user_id == state.user_id; });
            if (state.channel_id) g->voice_states.push_back(state);
            return;
        }
        case Kind::PresenceUpdate: {
            const ev::PresenceUpdate& update = *event.get_if<Kind::PresenceUpdate>();
            // Only a relationship that already carries a presence is updated; one without stays
            // without.
            auto it = std::find_if(relationships.begin(), relationships.end(), [&](const auto& r) {
                return r.user.id == update.user_id && r.presence.has_value();
            });
            if (it != relationships.end() && ev::supersedes(update, *it->presence))
                it->presence = update;
            // The snapshots too, so that a reader that missed the event (the page after a
            // resync) reads the presence from them.
            for (Snowflake guild_id : guilds_of(update.user_id)) {
                // Found without a check, because the guilds listed for a user all have an index.
                MemberIndex& index = members_.find(guild_id)->second;
                apply_presence(*index.snapshot, index, update);
            }
            return;
        }
        case Kind::StatusSettingUpdate:
            status = *event.get_if<Kind::StatusSettingUpdate>();
            return;
        case Kind::UserUpdate: {
            const User& user = *event.get_if<Kind::UserUpdate>();
            if (me && me->id == user.id) me = user;
            for (Snowflake guild_id : guilds_of(user.id)) {
                const MemberIndex& index = members_.find(guild_id)->second;
                GuildSnapshot& g = *index.snapshot;
                // The index names only the first of several entries for a user, so with duplicates
                // the whole list is walked to update each of them.
                if (index.duplicates) {
                    for (auto& entry : g.members)
                        if (entry.user.id == user.id) entry.user = user;
                } else {
                    g.members[index.at.find(user.id)->second.member].user = user;
                }
            }
            for (auto& r : relationships)
                if (r.user.id == user.id) r.user = user;
            return;
        }
        // These signals are momentary and leave nothing in the store.
        case Kind::TypingStart:
        case Kind::Nudge:
            return;
        case Kind::GuildCreate:
            upsert_guild(*event.get_if<Kind::GuildCreate>());
            return;
        case Kind::GuildUpdate: {
            const protocol::model::Guild& guild = *event.get_if<Kind::GuildUpdate>();
            if (GuildSnapshot* g = find_guild(guild.id)) g->guild = guild;
            return;
        }
        case Kind::GuildRoleCreate:
        case Kind::GuildRoleUpdate: {
            const protocol::model::Role& role = *kind == Kind::GuildRoleCreate
                                                    ? *event.get_if<Kind::GuildRoleCreate>()
                                                    : *event.get_if<Kind::GuildRoleUpdate>();
            if (GuildSnapshot* g = find_guild(role.guild_id)) {
                auto it = std::find_if(g->roles.begin(), g->roles.end(),
                                       [&](const auto& r) { return r.id == role.id; });
                if (it != g->roles.end())
                    *it = role;
                else
                    g->roles.push_back(role);
                sort_by_position(g->roles);
                // Runs once the role is in the list, since the resolver works from the snapshot's
                // roles and may now hide channels.
                recompute_own(*g);
            }
            rebuild_index();
            return;
        }
        case Kind::GuildRoleDelete: {
            const ev::GuildRoleDelete& payload = *event.get_if<Kind::GuildRoleDelete>();
            if (GuildSnapshot* g = find_guild(payload.guild_id)) {
                std::erase_if(g->roles, [&](const auto& r) { return r.id == payload.role_id; });
                // The role is taken from the members too, so that no member names a role the guild
                // does not have when the permissions are worked out.
                for (auto& entry : g->members) std::erase(entry.member.role_ids, payload.role_id);
                recompute_own(*g);
            }
            rebuild_index();
            return;
        }
        case Kind::DmCreate:
            upsert_dm(*event.get_if<Kind::DmCreate>(), true);
            return;
        case Kind::DmUpdate:
            upsert_dm(*event.get_if<Kind::DmUpdate>(), false);
            return;
        case Kind::DmDelete: {
            const Snowflake id = event.get_if<Kind::DmDelete>()->id;
            std::erase_if(dms, [&](const DmChannel& d) { return d.id == id; });
            return;
        }
        case Kind::RelationshipAdd: {
            const Relationship& relationship = *event.get_if<Kind::RelationshipAdd>();
            // Relationships are keyed by the other user, so a new kind of relationship with the
            // same user replaces the old one.
            auto it = std::find_if(relationships.begin(), relationships.end(), [&](const auto& r) {
                return r.user.id == relationship.user.id;
            });
            if (it != relationships.end())
                *it = relationship;
            else
                relationships.push_back(relationship);
            return;
        }
        case Kind::RelationshipRemove: {
            const Snowflake user_id = event.get_if<Kind::RelationshipRemove>()->user_id;
            std::erase_if(relationships, [&](const auto& r) { return r.user.id == user_id; });
            return;
        }
    }
}

// Clearing and setting the generation happen under one lock, so no other thread meets the old
// contents under the new number.
void SharedStore::begin_session(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    store_.clear();
    generation_ = generation;
}

// Generation 0 means that no session is running and cannot be ended. A late end of an older
// session does nothing: while generation 5 runs, `end_session(4)` returns false and the store
// stays as it is.
bool SharedStore::end_session(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == 0 || generation != generation_) return false;
    store_.clear();
    generation_ = 0;
    return true;
}

// Unlike `end_session`, this clears whichever session is running.
void SharedStore::reset() {
    std::lock_guard lock(mutex_);
    store_.clear();
    generation_ = 0;
}

std::uint64_t SharedStore::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool SharedStore::apply(std::uint64_t generation, const Event& event) {
    return write(generation, [&](Store& store) { store.apply(event); });
}

// Two answers in one: the inner bool is what the `Store` says about the insertion, and the
// optional around it comes from `write`.
std::optional<bool> SharedStore::insert_live_message(std::uint64_t generation, Message message) {
    return write(generation,
                 [&](Store& store) { return store.insert_live_message(std::move(message)); });
}

std::optional<bool> SharedStore::insert_sent_message(std::uint64_t generation, Message message) {
    return write(generation,
                 [&](Store& store) { return store.insert_sent_message(std::move(message)); });
}

}  // namespace client_core::store
