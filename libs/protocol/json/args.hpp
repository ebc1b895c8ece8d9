// Arguments of an IPC command: a JSON object read as a value tree, or a raw
// byte body that carries no keyed arguments. The texts are those the page
// receives when an argument cannot be read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/json/json.hpp"

namespace protocol::json {

class Args {
public:
    static Args json(std::string_view command, const Value& object) {
        return Args(command, &object);
    }
    // A call whose payload is a raw byte body.
    static Args bytes(std::string_view command) { return Args(command, nullptr); }

    std::string_view command() const { return command_; }
    bool is_bytes() const { return object_ == nullptr; }

    template <class T>
    std::expected<T, std::string> required(std::string_view key) const {
        if (!object_) return std::unexpected(bytes_payload(key));
        const Value* v = object_->find(key);
        if (!v) return std::unexpected(fmt::format("command {} missing required key {}", command_, key));
        return decode<T>(key, *v);
    }

    // Absent or null is none.
    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        if (!object_) return std::unexpected(bytes_payload(key));
        const Value* v = object_->find(key);
        if (!v || v->is_null()) return std::optional<T>();
        auto r = decode<T>(key, *v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }

    // Three-state patch arguments: absent keeps, null clears, a value sets.
    template <class T>
    std::expected<Patch<T>, std::string> patch(std::string_view key) const {
        if (!object_) return std::unexpected(bytes_payload(key));
        const Value* v = object_->find(key);
        if (!v) return Patch<T>::keep();
        return decode<Patch<T>>(key, *v);
    }

private:
    Args(std::string_view command, const Value* object) : command_(command), object_(object) {}

    std::string bytes_payload(std::string_view key) const {
        return fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload",
            command_, key);
    }

    template <class T>
    std::expected<T, std::string> decode(std::string_view key, const Value& v) const {
        auto r = from_tree<T>(v);
        if (!r) {
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: {}", key, command_, r.error().text()));
        }
        return std::move(*r);
    }

    std::string_view command_;
    const Value* object_;
};

}  // namespace protocol::json
