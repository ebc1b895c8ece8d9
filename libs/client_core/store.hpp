// The local cache: what the signed-in user can see (guild snapshots with that user's permissions
// and their members' presences, DM channels, relationships, the user and the chosen status), kept
// current by the gateway's dispatch events, plus the per-channel message windows
// (client_core/windows.hpp).
//
// Threading: `Store` is plain data with synchronous operations and no lock; it never waits, logs or
// emits. `SharedStore` is how the core holds it: one mutex around the store and the active
// session's generation, so io threads may call it concurrently, and a write tagged with an ended
// session's generation is refused under that same mutex. Nothing is emitted while the mutex is
// held: writes return their result and the caller emits after the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "client_core/windows.hpp"
#include "protocol/gateway/dispatch.hpp"
#include "protocol/model/channel.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/user.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/snowflake.hpp"

namespace client_core::store {

using protocol::gateway::event::Event;
using protocol::model::Channel;
using protocol::model::DmChannel;
using protocol::model::Relationship;
using protocol::model::StatusSetting;
using protocol::model::User;
using protocol::rest::GuildSnapshot;

// Sets the snapshot's guild and channel permissions to those of user `user_id`, drops the channels
// that user cannot view and the voice states outside the remaining channels. Nothing changes when
// the user has no member entry. Leaves the store's channel index to its caller.
void recompute_permissions(GuildSnapshot& snapshot, Snowflake user_id);

class Store {
  public:
    // A window size of 0 is taken as 1.
    explicit Store(std::size_t window_size);
    // A copy's member index points at the copy's own snapshots.
    Store(const Store& other);
    Store& operator=(const Store& other);
    Store(Store&&) = default;
    Store& operator=(Store&&) = default;

    // Written by the session layer on ready, read for snapshots; every other change goes through
    // the operations below.
    std::vector<DmChannel> dms;  // newest created or seen first
    std::vector<Relationship> relationships;
    std::optional<User> me;
    StatusSetting status = StatusSetting::Online;

    // Empties everything but the window size.
    void clear();

    // Replaces every snapshot; windows of channels still listed keep their messages.
    void replace_guilds(std::vector<GuildSnapshot> snapshots);
    // Inserts or replaces one snapshot as received (no recomputation, no sorting).
    void upsert_guild(GuildSnapshot snapshot);
    // Drops one guild with its index entries and windows.
    void remove_guild(Snowflake guild_id);
    // `created`: a DM channel seen again moves to the front; otherwise it keeps its place.
    void upsert_dm(const DmChannel& channel, bool created);

    std::optional<Snowflake> guild_of_channel(Snowflake channel_id) const;

    // Applies one dispatch event. GuildCreate is taken as upsert_guild; Unknown changes nothing.
    void apply(const Event& event);

    // Message windows.
    // Creates an empty window for a known guild channel that has none.
    void open_window(Snowflake channel_id);
    // The page the server would answer for (`before`, `limit`) when the window can tell, ascending
    // by id; none when it cannot.
    std::optional<std::vector<Message>> cached_page(Snowflake channel_id,
                                                    std::optional<Snowflake> before,
                                                    std::size_t limit) const;
    // Merges a page fetched with (`before`, `limit`).
    void merge_page(Snowflake channel_id, std::optional<Snowflake> before, std::size_t limit,
                    std::span<const Message> page);
    // True when the message entered its channel's window as a new message.
    bool insert_live_message(Message message);
    // The outbox's own message from a REST reply: enters the window like a live one, but the
    // catch-up must not take it for the newest message received from the gateway.
    bool insert_sent_message(Message message);
    // Forgets the channel's window, so the next newest page is fetched.
    void invalidate_channel(Snowflake channel_id);
    // Every window's channel with the newest message id it received from the gateway or a fetch
    // (none for an empty window, or one that holds only the outbox's own messages): where a
    // catch-up starts.
    std::vector<std::pair<Snowflake, std::optional<Snowflake>>> cached_channels() const;

    // The guilds whose member lists hold the user, in no order: the ones a presence or a user
    // update visits.
    std::span<const Snowflake> guilds_of(Snowflake user_id) const;

    std::size_t window_size() const { return window_size_; }
    const std::map<Snowflake, GuildSnapshot>& guilds() const { return guilds_; }
    const GuildSnapshot* guild(Snowflake guild_id) const;
    const std::unordered_map<Snowflake, Snowflake>& channel_guilds() const {
        return channel_guilds_;
    }
    const std::unordered_map<Snowflake, ChannelCache>& windows() const { return windows_; }
    const ChannelCache* window(Snowflake channel_id) const;

  private:
    GuildSnapshot* find_guild(Snowflake guild_id);
    // Puts the channels of `snapshot` into the index and stores it, first taking out the index
    // entries of the snapshot it replaces; returns the channel ids that left the index.
    std::vector<Snowflake> store_snapshot(GuildSnapshot snapshot);
    void unindex_channel(Snowflake channel_id);
    void upsert_channel(const Channel& channel);
    // Recomputes the own permissions in one guild (when signed in); notes whether channels went.
    void recompute_own(GuildSnapshot& snapshot);
    void rebuild_index();
    void drop_unindexed_windows();

    // Where each user's entry sits in a guild's member list and in its presences, so member and
    // presence traffic costs the same in a guild of 100,000 as in one of 100. Only the first
    // member entry of a user listed twice is indexed, as a scan would find it, and the last
    // presence entry, the one a reader of the list keeps.
    struct MemberIndex {
        struct Entry {
            std::uint32_t member;  // the place in the member list
            std::uint32_t slot;    // this guild's place in the user's list of guilds
        };
        boost::unordered_flat_map<Snowflake, Entry, std::hash<Snowflake>> at;
        boost::unordered_flat_map<Snowflake, std::uint32_t, std::hash<Snowflake>> presence_at;
        bool duplicates = false;  // a snapshot listed some user more than once
        // The snapshot in `guilds_`, whose node stays put while it is listed, so that a
        // presence reaches it without a search through every guild.
        GuildSnapshot* snapshot = nullptr;
    };
    void index_members(const GuildSnapshot& snapshot);
    // Enters the guild in the user's list of guilds, or takes it out from the given slot.
    void link_member(Snowflake guild_id, Snowflake user_id, MemberIndex::Entry& entry);
    void unlink_member(Snowflake user_id, std::uint32_t slot);
    void unlink_guild(const MemberIndex& index);
    protocol::rest::GuildMember* find_member(GuildSnapshot& snapshot, Snowflake user_id);
    void add_member(GuildSnapshot& snapshot, protocol::rest::GuildMember entry);
    void remove_member(GuildSnapshot& snapshot, Snowflake user_id);
    void drop_presence(GuildSnapshot& snapshot, MemberIndex& index, Snowflake user_id);
    // Keeps a member's presence in the snapshot current, by the version rule the page applies;
    // `index` is the guild's, which lists the user.
    void apply_presence(GuildSnapshot& snapshot, MemberIndex& index,
                        const protocol::gateway::event::PresenceUpdate& update);

    // A field added here is copied by the copy assignment too.
    std::size_t window_size_;
    std::map<Snowflake, GuildSnapshot> guilds_;
    std::unordered_map<Snowflake, Snowflake> channel_guilds_;
    std::unordered_map<Snowflake, ChannelCache> windows_;
    // By guild id, one per snapshot.
    boost::unordered_flat_map<Snowflake, MemberIndex, std::hash<Snowflake>> members_;
    // The guilds that list each user, so that a user's presence visits those few and not every
    // guild of the store: one entry per user and guild, kept with `members_`.
    // Most users are in a guild or two, whose ids stay inside the entry.
    using UserGuilds = boost::container::small_vector<Snowflake, 2>;
    boost::unordered_flat_map<Snowflake, UserGuilds, std::hash<Snowflake>> user_guilds_;
    // False while the index may differ from what a rebuild makes of the snapshots. A rebuild of a
    // settled index changes nothing, so the events that call for one skip it then; this keeps
    // member and role traffic from walking every channel of every guild.
    bool index_settled_ = true;
};

// The store as the core holds it: behind one mutex, and tied to the active session.
class SharedStore {
  public:
    explicit SharedStore(std::size_t window_size) : store_(window_size) {}

    // Starts session `generation` with an empty store; from now on only writes tagged with it
    // land.
    void begin_session(std::uint64_t generation);
    // Ends session `generation` when it is the active one: clears the store and refuses its later
    // writes. False, and nothing changes, for any other generation.
    bool end_session(std::uint64_t generation);
    // Clears the store and refuses every write until the next session (shutdown).
    void reset();
    // The active session's generation, 0 without one.
    std::uint64_t generation() const;

    // Runs `write(Store&)` under the mutex when `generation` is the active session's. For a void
    // `write` the result says whether it ran; otherwise it is the write's result, none when
    // refused.
    template <class F>
    auto write(std::uint64_t generation, F&& write) {
        using R = std::invoke_result_t<F&, Store&>;
        std::lock_guard lock(mutex_);
        const bool current = generation != 0 && generation == generation_;
        if constexpr (std::is_void_v<R>) {
            if (current) write(store_);
            return current;
        } else {
            return current ? std::optional<R>(write(store_)) : std::optional<R>();
        }
    }

    // Runs `read(const Store&)` under the mutex; copy out what is needed.
    template <class F>
    auto read(F&& read) const {
        std::lock_guard lock(mutex_);
        return read(std::as_const(store_));
    }

    // The common writes. False (or none) when the session has ended.
    bool apply(std::uint64_t generation, const Event& event);
    std::optional<bool> insert_live_message(std::uint64_t generation, Message message);
    std::optional<bool> insert_sent_message(std::uint64_t generation, Message message);

  private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    Store store_;
};

}  // namespace client_core::store
