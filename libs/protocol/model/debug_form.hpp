// Diagnostic forms of records for logs, never for the wire:
//   Guild { id: Snowflake(1), name: "x", icon: None, role_ids: [Snowflake(2)] }
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/json/error.hpp"

namespace protocol::model::debug {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// One field value; record and scalar types bring their own `debug_string`.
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
    } else {
        return debug_string(v);
    }
}

// "Name { field: value, ... }" from already formatted field values.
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
