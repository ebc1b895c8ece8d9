// Decoding helpers for tests: one call per decode path, the outcome as text.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json/json.hpp"

namespace protocol::testing {

// Bytes and Text decode straight from the input; Tree and Buffered parse it into an intermediate
// value first.
enum class Path { Bytes, Text, Tree, Buffered };

inline const char* path_name(Path p) {
    switch (p) {
        case Path::Bytes: return "bytes";
        case Path::Text: return "text";
        case Path::Tree: return "tree";
        case Path::Buffered: return "buffered";
    }
    return "?";
}

// "ok <compact json>" or "error: <text>".
template <class T>
std::string decode(std::string_view input, Path path) {
    // Starts as an error so that T needs no default constructor; each path below overwrites it or
    // returns.
    std::expected<T, json::Error> r = std::unexpected(json::Error(""));
    switch (path) {
        case Path::Bytes: r = json::from_bytes<T>(input); break;
        case Path::Text: r = json::from_text<T>(input); break;
        case Path::Tree: {
            auto tree = json::parse_tree(input);
            // The separate prefix tells input that fails to parse from a parsed value that does
            // not fit T.
            if (!tree) return "parse error: " + tree.error().text();
            r = json::from_tree<T>(*tree);
            break;
        }
        case Path::Buffered: {
            auto content = json::parse_buffered(input);
            if (!content) return "parse error: " + content.error().text();
            r = json::from_buffered<T>(*content);
            break;
        }
    }
    if (!r) return "error: " + r.error().text();
    // Writing the value back out lets one comparison cover both the reader and the writer.
    return "ok " + json::to_json(*r);
}

}  // namespace protocol::testing
