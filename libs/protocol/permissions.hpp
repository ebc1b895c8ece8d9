// Permission sets: flags over an unsigned 64-bit value, 25 of them named. Bits
// without a name are kept as read, so a set goes back to the wire unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json/u64_string.hpp"

namespace protocol {

// A small value type over the raw bits. Its operators work on all 64 of them, so unnamed bits take
// part in unions, tests and comparisons like named ones.
class Permissions {
public:
    constexpr Permissions() = default;
    // Explicit, so that a plain integer never becomes a permission set by silent conversion. No
    // bit is masked off.
    constexpr explicit Permissions(std::uint64_t bits) : bits_(bits) {}
    constexpr std::uint64_t value() const { return bits_; }

    // Only declared here: the class is still incomplete at this point, so constants of its own
    // type have to be defined after it.
    static const Permissions VIEW_CHANNEL, SEND_MESSAGES, READ_MESSAGE_HISTORY, ATTACH_FILES,
        EMBED_LINKS, ADD_REACTIONS, MENTION_EVERYONE, MANAGE_MESSAGES, CONNECT, SPEAK, STREAM,
        USE_VOICE_ACTIVITY, PRIORITY_SPEAKER, MUTE_MEMBERS, DEAFEN_MEMBERS, MOVE_MEMBERS,
        MANAGE_CHANNELS, MANAGE_ROLES, MANAGE_GUILD, KICK_MEMBERS, BAN_MEMBERS, CREATE_INVITE,
        MANAGE_WEBHOOKS_AND_BOTS, VIEW_AUDIT_LOG, ADMINISTRATOR;

    static constexpr Permissions empty() { return Permissions(); }
    // The 25 named flags: what an owner or administrator holds.
    static constexpr Permissions all() { return Permissions(0x1ffffff); }

    // Unnamed bits count: a set holding only bit 30 is not empty.
    constexpr bool is_empty() const { return bits_ == 0; }
    // Every bit of `other` must be present, so the empty set is contained in any set.
    // ADMINISTRATOR implies nothing here: 0x1000000 alone does not contain VIEW_CHANNEL.
    constexpr bool contains(Permissions other) const { return (bits_ & other.bits_) == other.bits_; }
    // One shared bit is enough, so the empty set intersects nothing. For 0b011 against 0b110 this
    // is true while `contains` is false.
    constexpr bool intersects(Permissions other) const { return (bits_ & other.bits_) != 0; }
    constexpr Permissions operator|(Permissions o) const { return Permissions(bits_ | o.bits_); }
    constexpr Permissions operator&(Permissions o) const { return Permissions(bits_ & o.bits_); }
    // The bits of `o` cleared.
    constexpr Permissions operator-(Permissions o) const { return Permissions(bits_ & ~o.bits_); }
    constexpr Permissions& operator|=(Permissions o) { return *this = *this | o; }
    constexpr Permissions& operator&=(Permissions o) { return *this = *this & o; }
    // Clears bits and does not subtract numbers: 0b101 less 0b011 gives 0b100, and removing a bit
    // that is not held changes nothing.
    constexpr Permissions& operator-=(Permissions o) { return *this = *this - o; }
    friend constexpr bool operator==(Permissions, Permissions) = default;

private:
    std::uint64_t bits_ = 0;
};

// Each shift must equal the position of the flag's name in `kPermissionNames`, because `to_string`
// prints bit n as entry n; MANAGE_MESSAGES, for example, is bit 7 and entry 7.
inline constexpr Permissions Permissions::VIEW_CHANNEL{1ULL << 0};
inline constexpr Permissions Permissions::SEND_MESSAGES{1ULL << 1};
inline constexpr Permissions Permissions::READ_MESSAGE_HISTORY{1ULL << 2};
inline constexpr Permissions Permissions::ATTACH_FILES{1ULL << 3};
inline constexpr Permissions Permissions::EMBED_LINKS{1ULL << 4};
inline constexpr Permissions Permissions::ADD_REACTIONS{1ULL << 5};
inline constexpr Permissions Permissions::MENTION_EVERYONE{1ULL << 6};
inline constexpr Permissions Permissions::MANAGE_MESSAGES{1ULL << 7};
inline constexpr Permissions Permissions::CONNECT{1ULL << 8};
inline constexpr Permissions Permissions::SPEAK{1ULL << 9};
inline constexpr Permissions Permissions::STREAM{1ULL << 10};
inline constexpr Permissions Permissions::USE_VOICE_ACTIVITY{1ULL << 11};
inline constexpr Permissions Permissions::PRIORITY_SPEAKER{1ULL << 12};
inline constexpr Permissions Permissions::MUTE_MEMBERS{1ULL << 13};
inline constexpr Permissions Permissions::DEAFEN_MEMBERS{1ULL << 14};
inline constexpr Permissions Permissions::MOVE_MEMBERS{1ULL << 15};
inline constexpr Permissions Permissions::MANAGE_CHANNELS{1ULL << 16};
inline constexpr Permissions Permissions::MANAGE_ROLES{1ULL << 17};
inline constexpr Permissions Permissions::MANAGE_GUILD{1ULL << 18};
inline constexpr Permissions Permissions::KICK_MEMBERS{1ULL << 19};
inline constexpr Permissions Permissions::BAN_MEMBERS{1ULL << 20};
inline constexpr Permissions Permissions::CREATE_INVITE{1ULL << 21};
inline constexpr Permissions Permissions::MANAGE_WEBHOOKS_AND_BOTS{1ULL << 22};
inline constexpr Permissions Permissions::VIEW_AUDIT_LOG{1ULL << 23};
// The highest named bit. The mask in `all()` is 2^25 - 1, bits 0 to 24, so a flag at bit 25 needs
// both that mask widened and a name appended to the array.
inline constexpr Permissions Permissions::ADMINISTRATOR{1ULL << 24};

// Flag names in bit order.
inline constexpr std::array<std::string_view, 25> kPermissionNames = {
    "VIEW_CHANNEL",     "SEND_MESSAGES",   "READ_MESSAGE_HISTORY",     "ATTACH_FILES",
    "EMBED_LINKS",      "ADD_REACTIONS",   "MENTION_EVERYONE",         "MANAGE_MESSAGES",
    "CONNECT",          "SPEAK",           "STREAM",                   "USE_VOICE_ACTIVITY",
    "PRIORITY_SPEAKER", "MUTE_MEMBERS",    "DEAFEN_MEMBERS",           "MOVE_MEMBERS",
    "MANAGE_CHANNELS",  "MANAGE_ROLES",    "MANAGE_GUILD",             "KICK_MEMBERS",
    "BAN_MEMBERS",      "CREATE_INVITE",   "MANAGE_WEBHOOKS_AND_BOTS", "VIEW_AUDIT_LOG",
    "ADMINISTRATOR",
};

// "VIEW_CHANNEL | SEND_MESSAGES | 0x40000000"; empty for the empty set.
std::string to_string(Permissions p);
// "Permissions(VIEW_CHANNEL)", "Permissions(0x0)".
std::string debug_string(Permissions p);

}  // namespace protocol

namespace protocol::json {
// Reading and writing both come from the shared string codec. As a JSON number, a 64-bit value
// could lose low bits in readers that store numbers as doubles, which are exact for all integers
// only up to 2^53.
template <>
struct Codec<Permissions> : U64StringCodec<Permissions> {};
}  // namespace protocol::json
