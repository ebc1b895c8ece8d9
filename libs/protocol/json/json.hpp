// The four decode paths and the writers, for any type with a codec.
//   bytes:    REST replies, stored files (decoded strings must be valid UTF-8)
//   text:     gateway frames
//   tree:     a document parsed whole first (IPC arguments); no positions
//   buffered: content held back until its tag was read; no positions of its own
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol/json/codec.hpp"
#include "protocol/json/record.hpp"

namespace protocol::json {

template <class T>
std::expected<T, Error> decode_stream(std::string_view input, bool validate_utf8) {
    Reader r(input, validate_utf8);
    T out{};
    Status st = Codec<T>::read(r, out);
    if (st.ok()) st = r.end();
    if (st.failed()) return std::unexpected(std::move(st.error()));
    return out;
}

template <class T>
std::expected<T, Error> from_bytes(std::string_view bytes) {
    return decode_stream<T>(bytes, true);
}

template <class T>
std::expected<T, Error> from_text(std::string_view text) {
    return decode_stream<T>(text, false);
}

template <class T>
std::expected<T, Error> from_tree(const Value& tree) {
    T out{};
    if (Status st = Codec<T>::read(tree, Mode::Tree, out); st.failed()) {
        return std::unexpected(std::move(st.error()));
    }
    return out;
}

template <class T>
std::expected<T, Error> from_buffered(const Buffered& content) {
    T out{};
    if (Status st = Codec<T>::read(content.content, Mode::Buffered, out); st.failed()) {
        return std::unexpected(std::move(st.error()));
    }
    return out;
}

// A whole document parsed into the value tree or the buffered form.
std::expected<Value, Error> parse_tree(std::string_view bytes);
std::expected<Buffered, Error> parse_buffered(std::string_view bytes);

// Compact JSON in declaration order.
template <class T>
std::string to_json(const T& value) {
    std::string out;
    Writer w(out);
    Codec<T>::write(w, value);
    return out;
}

template <class T>
void write_to(std::string& out, const T& value) {
    Writer w(out);
    Codec<T>::write(w, value);
}

std::string to_json(const Value& value);

// A record as a value tree; written again, its keys come out sorted.
template <class T>
Value to_value(const T& value) {
    return *parse_tree(to_json(value));
}

}  // namespace protocol::json
