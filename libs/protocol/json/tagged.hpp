// Adjacently tagged unions: {"<tag>": word, "<content>": payload} in either
// key order, or the array [word, payload]. A union type `U` describes itself
// with a traits struct:
//
//   struct FrameTraits {
//       using Tag = Op;                                   // a NamedEnum
//       using Out = GatewayMessage;
//       static constexpr std::string_view expected = "adjacently tagged enum GatewayMessage";
//       static constexpr std::string_view tag_key = "op";
//       static constexpr std::string_view content_key = "d";
//       static Status read_content(Reader&, Tag, Out&);                // payload in order
//       static Status read_content(const Value&, Mode, Tag, Out&);     // payload from a node
//       static Status absent_content(Tag, Out&);                       // no content key
//   };
//
// Content met before its tag is held as buffered content and decoded from it
// once the tag is known, by the same rules as content read in order. The two
// orders still differ where the content holds values that the payload's
// records skip: read in order, a skipped value is only stepped over (checked
// for syntax, with no nesting limit), while held content is parsed in full
// first, so a number out of range, nesting past the reader's limit or a lone
// surrogate there refuses the frame only when the content comes first. Errors
// come in reading order (a syntax error in the held content before a bad tag,
// a type error in it only after the tag).
#pragma once

#include <string_view>

#include "protocol/json/codec.hpp"

namespace protocol::json::tagged {

// The tag's value in the object form: a variant's name, or the one-key object form every
// enumeration takes. Any other value fails as the tag's, a variant identifier, not as an
// enumeration's value.
template <class Tag>
Status read_tag(Reader& r, Tag& out) {
    const int c = r.peek_ws();
    if (c == '"' || c == '{') return Codec<Tag>::read(r, out);
    if (c == -1) return r.peek_error(text::kEofValue);
    Status st = r.peek_invalid_type(json::detail::kVariantIdentifier);
    r.fix(st);
    return st;
}

template <class Tag>
Status read_tag(const Value& v, Mode m, Tag& out) {
    if (v.kind() == Value::Kind::String || v.kind() == Value::Kind::Object)
        return Codec<Tag>::read(v, m, out);
    return invalid_type(v.describe(), json::detail::kVariantIdentifier);
}

namespace detail {

enum class Key : std::uint8_t { Tag, Content, Other, End };

template <class T>
Key classify(std::string_view key) {
    if (key == T::tag_key) return Key::Tag;
    if (key == T::content_key) return Key::Content;
    return Key::Other;
}

// The next tag or content key of a streamed object, skipping every other key
// with its value; End when the object ends.
template <class T>
Status next_relevant(Reader& r, bool& first, Key& out) {
    for (;;) {
        bool has = false;
        std::string_view key;
        KESTRO_JSON_TRY(r.next_key(first, key, has));
        if (!has) {
            out = Key::End;
            return Status::success();
        }
        out = classify<T>(key);
        if (out != Key::Other) return Status::success();
        KESTRO_JSON_TRY(r.object_colon());
        KESTRO_JSON_TRY(r.ignore_value());
    }
}

template <class T>
Status no_repeat(Key k) {
    if (k == Key::Tag) return duplicate_field(T::tag_key);
    if (k == Key::Content) return duplicate_field(T::content_key);
    return Status::success();
}

template <class T>
Status read_entries(Reader& r, typename T::Out& out) {
    using Tag = typename T::Tag;
    bool first = true;
    Key k;
    Tag tag{};
    KESTRO_JSON_TRY(next_relevant<T>(r, first, k));
    if (k == Key::End) return missing_field(T::tag_key);
    if (k == Key::Tag) {
        KESTRO_JSON_TRY(r.object_colon());
        KESTRO_JSON_TRY(read_tag(r, tag));
        KESTRO_JSON_TRY(next_relevant<T>(r, first, k));
        if (k == Key::Tag) return duplicate_field(T::tag_key);
        if (k == Key::End) return T::absent_content(tag, out);
        KESTRO_JSON_TRY(r.object_colon());
        KESTRO_JSON_TRY(T::read_content(r, tag, out));
    } else {
        KESTRO_JSON_TRY(r.object_colon());
        Value held;
        KESTRO_JSON_TRY(read_value(r, held, /*sorted=*/false));
        KESTRO_JSON_TRY(next_relevant<T>(r, first, k));
        if (k == Key::Content) return duplicate_field(T::content_key);
        if (k == Key::End) return missing_field(T::tag_key);
        KESTRO_JSON_TRY(r.object_colon());
        KESTRO_JSON_TRY(read_tag(r, tag));
        KESTRO_JSON_TRY(T::read_content(held, Mode::Buffered, tag, out));
    }
    KESTRO_JSON_TRY(next_relevant<T>(r, first, k));
    return no_repeat<T>(k);
}

// Array form: [tag, content], the tag a plain string only.
template <class T>
Status read_elements(Reader& r, typename T::Out& out) {
    using Tag = typename T::Tag;
    bool first = true;
    bool has = false;
    Tag tag{};
    KESTRO_JSON_TRY(r.next_element(first, has));
    if (!has) return invalid_length(0, T::expected);
    KESTRO_JSON_TRY(json::detail::read_str(
        r, json::detail::kVariantIdentifier,
        [&](std::string_view s) { return json::detail::enum_variant(s, tag); }));
    KESTRO_JSON_TRY(r.next_element(first, has));
    if (!has) return invalid_length(1, T::expected);
    return T::read_content(r, tag, out);
}

// The tag as the first element of a node array; buffered content also takes
// the variant's index.
template <class Tag>
Status read_tag_element(const Value& v, Mode m, Tag& out) {
    if (v.kind() == Value::Kind::String) return json::detail::enum_variant(v.as_string(), out);
    if (m == Mode::Buffered && v.kind() == Value::Kind::Number) {
        constexpr std::size_t count = EnumNames<Tag>::names.size();
        const Number& n = v.as_number();
        if (n.kind == Number::Kind::U64 && n.u < count) {
            out = static_cast<Tag>(n.u);
            return Status::success();
        }
        return invalid_value(n.describe(), "variant index 0 <= i < " + std::to_string(count));
    }
    return invalid_type(v.describe(), json::detail::kVariantIdentifier);
}

template <class T>
Status read_node_entries(const Value::Object& obj, Mode m, typename T::Out& out) {
    using Tag = typename T::Tag;
    std::size_t i = 0;
    const Value* value = nullptr;
    auto next = [&]() {
        while (i < obj.size()) {
            const auto& [key, val] = obj[i++];
            Key k = classify<T>(key);
            if (k != Key::Other) {
                value = &val;
                return k;
            }
        }
        return Key::End;
    };
    Tag tag{};
    Key k = next();
    if (k == Key::End) return missing_field(T::tag_key);
    if (k == Key::Tag) {
        KESTRO_JSON_TRY(read_tag(*value, m, tag));
        k = next();
        if (k == Key::Tag) return duplicate_field(T::tag_key);
        if (k == Key::End) return T::absent_content(tag, out);
        KESTRO_JSON_TRY(T::read_content(*value, m, tag, out));
    } else {
        const Value* held = value;
        k = next();
        if (k == Key::Content) return duplicate_field(T::content_key);
        if (k == Key::End) return missing_field(T::tag_key);
        KESTRO_JSON_TRY(read_tag(*value, m, tag));
        // Held content is decoded by the buffered rules, whatever the source.
        KESTRO_JSON_TRY(T::read_content(*held, Mode::Buffered, tag, out));
    }
    return no_repeat<T>(next());
}

}  // namespace detail

// The union from a stream of JSON text or bytes.
template <class T>
Status read(Reader& r, typename T::Out& out) {
    int c = r.peek_ws();
    Status st;
    if (c == '{' || c == '[') {
        KESTRO_JSON_TRY(r.enter());
        r.eat();
        st = c == '{' ? detail::read_entries<T>(r, out) : detail::read_elements<T>(r, out);
        r.leave();
        Status end = c == '{' ? r.end_map() : r.end_seq();
        if (st.ok()) st = std::move(end);
    } else if (c == -1) {
        return r.peek_error(text::kEofValue);
    } else {
        st = r.peek_invalid_type(T::expected);
    }
    r.fix(st);
    return st;
}

// The union from a value tree or buffered content.
template <class T>
Status read(const Value& v, Mode m, typename T::Out& out) {
    using Tag = typename T::Tag;
    if (v.kind() == Value::Kind::Object) return detail::read_node_entries<T>(v.as_object(), m, out);
    if (v.kind() == Value::Kind::Array) {
        const auto& arr = v.as_array();
        if (arr.empty()) return invalid_length(0, T::expected);
        Tag tag{};
        KESTRO_JSON_TRY(detail::read_tag_element(arr[0], m, tag));
        if (arr.size() < 2) return invalid_length(1, T::expected);
        KESTRO_JSON_TRY(T::read_content(arr[1], m, tag, out));
        if (arr.size() > 2) {
            if (m == Mode::Tree) return invalid_length(arr.size(), "fewer elements in array");
            return invalid_length(arr.size(), "2 elements in sequence");
        }
        return Status::success();
    }
    return invalid_type(v.describe(), T::expected);
}

// The payload value of a record that must come as an object (never the array
// form of the record).
template <class R>
Status read_object(Reader& r, R& out) {
    if (r.peek_ws() == '[') {
        Status st = r.peek_invalid_type(Codec<R>::expected());
        r.fix(st);
        return st;
    }
    return Codec<R>::read(r, out);
}

template <class R>
Status read_object(const Value& v, Mode m, R& out) {
    if (v.kind() == Value::Kind::Array) return invalid_type(v.describe(), Codec<R>::expected());
    return Codec<R>::read(v, m, out);
}

}  // namespace protocol::json::tagged
