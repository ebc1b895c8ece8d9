// Permission overwrites: inside one channel, bits granted to and withdrawn
// from one role (the guild's id names @everyone) or one member.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/permissions.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::model {

enum class OverwriteKind : std::uint8_t { Role, Member };

// Whom an overwrite addresses. On the wire an adjacently tagged union:
// {"type":"role"|"member","id":"<snowflake>"}.
struct OverwriteTarget {
    OverwriteKind kind = OverwriteKind::Role;
    Snowflake id;

    static OverwriteTarget role(Snowflake id) { return {OverwriteKind::Role, id}; }
    static OverwriteTarget member(Snowflake user_id) { return {OverwriteKind::Member, user_id}; }
    bool is_role() const { return kind == OverwriteKind::Role; }
    bool is_member() const { return kind == OverwriteKind::Member; }
    friend bool operator==(const OverwriteTarget&, const OverwriteTarget&) = default;
};

struct PermissionOverwrite {
    OverwriteTarget target;
    Permissions allow;
    Permissions deny;  // wins over `allow` for a bit in both
    friend bool operator==(const PermissionOverwrite&, const PermissionOverwrite&) = default;
};

// "Role(Snowflake(5))", "Member(Snowflake(7))": a tagged union, with no field table to print.
std::string debug_string(const OverwriteTarget& target);

}  // namespace protocol::model

template <>
struct protocol::json::EnumNames<protocol::model::OverwriteKind> {
    static constexpr std::array<std::string_view, 2> names = {"role", "member"};
};

// The tag and the id may come in either order: an id met first is held
// undecoded until the tag is known, so a bad tag is reported before a bad id.
template <>
struct protocol::json::Codec<protocol::model::OverwriteTarget> {
    using Target = protocol::model::OverwriteTarget;
    static std::string expected();
    static Status read(Reader& r, Target& out);
    static Status read(const Value& v, Mode m, Target& out);
    static void write(Writer& w, const Target& v);
};

template <>
struct protocol::json::Record<protocol::model::PermissionOverwrite> {
    using PermissionOverwrite = protocol::model::PermissionOverwrite;
    static constexpr std::string_view name = "PermissionOverwrite";
    static constexpr auto fields = std::tuple{
        field("target", &PermissionOverwrite::target),
        field("allow", &PermissionOverwrite::allow),
        field("deny", &PermissionOverwrite::deny),
    };
};
