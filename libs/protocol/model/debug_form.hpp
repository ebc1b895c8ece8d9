// Diagnostic forms of records for logs, never for the wire:
//   Guild { id: Snowflake(1), name: "x", icon: None, role_ids: [Snowflake(2)] }
// A record prints from its field table: the table's name, then each field in table order
// under its member's name (the key in snake_case) with the value's own debug form. Secrets
// and tokens bring a redacted form of their own, so no record can print one.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/json/error.hpp"
#include "protocol/json/record.hpp"

namespace protocol {

// The debug form of any record with a field table. A record whose text cannot come from
// its table declares a `debug_string` of its own, which wins over this template.
template <json::WireRecord R>
std::string debug_string(const R& record);

// So that argument-dependent lookup finds it for the records of each namespace.
namespace model {
using protocol::debug_string;
}
namespace rest {
using protocol::debug_string;
}
namespace gateway {
using protocol::debug_string;
}
namespace gateway::event {
using protocol::debug_string;
}

}  // namespace protocol

namespace protocol::model::debug {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// One field value; record and scalar types bring their own `debug_string`, the plan
// enumerations of the entitlements their `debug_name`.
template <class T>
std::string text(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return json::debug_quote(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (IsOptional<T>::value) {
        return v ? "Some(" + text(*v) + ")" : "None";
    } else if constexpr (IsVector<T>::value) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += text(v[i]);
        }
        return out + "]";
    } else if constexpr (requires { debug_name(v); }) {
        return std::string(debug_name(v));
    } else {
        return debug_string(v);
    }
}

// A field's name in a debug form: its key in snake_case ("guildId" is "guild_id"), which is
// the member's own name.
inline std::string member_name(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 4);
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// "Name { field: value, ... }" from already formatted field values, for the few forms
// written by hand.
inline std::string record(std::string_view name,
                          std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    out += " { ";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += ": ";
        out += value;
    }
    return out + " }";
}

}  // namespace protocol::model::debug

template <protocol::json::WireRecord R>
std::string protocol::debug_string(const R& record) {
    std::string out(json::Record<R>::name);
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... field) {
            (([&] {
                 if (!first) out += ", ";
                 first = false;
                 out += model::debug::member_name(field.key);
                 out += ": ";
                 out += model::debug::text(record.*(field.member));
             }()),
             ...);
        },
        json::Record<R>::fields);
    return out + " }";
}
