// The wire types the probe knows, by their design names. Each family of
// records registers itself from its own file.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/json/json.hpp"

namespace wire_probe {

enum class Path { Bytes, Text, Tree, Buffered };

// Decodes one document on a path; the record as the writer writes it, or the
// decode error text.
using Decoder = std::function<std::expected<std::string, std::string>(std::string_view, Path)>;

class Registry {
public:
    template <class T>
    void add(std::string name) {
        decoders_.emplace(std::move(name), [](std::string_view input, Path path) {
            return decode<T>(input, path);
        });
    }
    const Decoder* find(std::string_view name) const {
        auto it = decoders_.find(std::string(name));
        return it == decoders_.end() ? nullptr : &it->second;
    }
    const std::map<std::string, Decoder>& all() const { return decoders_; }

private:
    template <class T>
    static std::expected<std::string, std::string> decode(std::string_view input, Path path) {
        namespace json = protocol::json;
        std::expected<T, json::Error> r = std::unexpected(json::Error(""));
        switch (path) {
            case Path::Bytes: r = json::from_bytes<T>(input); break;
            case Path::Text: r = json::from_text<T>(input); break;
            case Path::Tree: {
                auto tree = json::parse_tree(input);
                if (!tree) return std::unexpected(tree.error().text());
                r = json::from_tree<T>(*tree);
                break;
            }
            case Path::Buffered: {
                auto content = json::parse_buffered(input);
                if (!content) return std::unexpected(content.error().text());
                r = json::from_buffered<T>(*content);
                break;
            }
        }
        if (!r) return std::unexpected(r.error().text());
        try {
            return json::to_json(*r);
        } catch (const std::logic_error& e) {
            // A value that decodes but has no wire form (an event of an unlisted kind).
            return std::string("decoded; no wire form: ") + e.what();
        }
    }

    std::map<std::string, Decoder> decoders_;
};

// The process-wide registry. Each family of types fills it from its own file:
//   WIRE_PROBE_TYPES(guild_types) { registry.add<Guild>("Guild"); ... }
Registry& registry();

struct Registrar {
    explicit Registrar(void (*fill)(Registry&)) { fill(registry()); }
};

#define WIRE_PROBE_TYPES(name)                                   \
    static void name(::wire_probe::Registry& registry);          \
    static const ::wire_probe::Registrar name##_registrar(name); \
    static void name(::wire_probe::Registry& registry)

}  // namespace wire_probe
