// Field codecs: how each field type reads from the four decode paths and how
// it is written. A type gets its codec by specialising `Codec<T>` with
//   static std::string expected();                    // for error texts
//   static Status read(Reader&, T&);                   // JSON bytes and text
//   static Status read(const Value&, Mode, T&);        // value tree, buffered
//   static void write(Writer&, const T&);
// Records get theirs from a field table (record.hpp), enumerations from a name
// list (`EnumNames<E>`), so no record or enumeration is decoded by hand.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/json/error.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"

namespace protocol::json {

// Which in-memory source a node decode reads: they differ in a few texts and in
// what the one-key form of an enumeration may carry.
enum class Mode : std::uint8_t { Tree, Buffered };

template <class T, class Enable = void>
struct Codec;

namespace detail {

// Reads into a value that was just made with its defaults; codecs that reset
// their target first (records) can skip that step here.
template <class T>
Status read_fresh(Reader& r, T& out) {
    if constexpr (requires { Codec<T>::read_fresh(r, out); }) {
        return Codec<T>::read_fresh(r, out);
    } else {
        return Codec<T>::read(r, out);
    }
}

// A string value, visited by `visit(std::string_view) -> Status`.
template <class Visit>
Status read_str(Reader& r, std::string_view expected, Visit&& visit) {
    int c = r.peek_ws();
    Status st;
    if (c == '"') {
        r.eat();
        std::string_view s;
        KESTRO_JSON_TRY(r.parse_str(s));
        st = visit(s);
    } else if (c == -1) {
        return r.peek_error(text::kEofValue);
    } else {
        st = r.peek_invalid_type(expected);
    }
    r.fix(st);
    return st;
}

// A number, visited by `visit(const Number&) -> Status`.
template <class Visit>
Status read_number(Reader& r, std::string_view expected, Visit&& visit) {
    int c = r.peek_ws();
    Status st;
    if (c == '-' || (c >= '0' && c <= '9')) {
        bool positive = c != '-';
        if (!positive) r.eat();
        Number n;
        KESTRO_JSON_TRY(r.parse_integer(positive, n));
        st = visit(n);
    } else if (c == -1) {
        return r.peek_error(text::kEofValue);
    } else {
        st = r.peek_invalid_type(expected);
    }
    r.fix(st);
    return st;
}

// An object or an array: `on_map(Reader&)` reads the entries of an object and
// `on_seq(Reader&)` the elements of an array (stepping with `next_key` or
// `next_element`); either may be nullptr where that form is not accepted.
template <class OnMap, class OnSeq>
Status read_nested(Reader& r, std::string_view expected, OnMap&& on_map, OnSeq&& on_seq) {
    constexpr bool kMap = !std::is_null_pointer_v<std::decay_t<OnMap>>;
    constexpr bool kSeq = !std::is_null_pointer_v<std::decay_t<OnSeq>>;
    int c = r.peek_ws();
    Status st;
    if ((kMap && c == '{') || (kSeq && c == '[')) {
        KESTRO_JSON_TRY(r.enter());
        r.eat();
        bool map = c == '{';
        if constexpr (kMap && kSeq) {
            st = map ? on_map(r) : on_seq(r);
        } else if constexpr (kMap) {
            st = on_map(r);
        } else {
            st = on_seq(r);
        }
        r.leave();
        Status end = map ? r.end_map() : r.end_seq();
        if (st.ok()) st = std::move(end);
    } else if (c == -1) {
        return r.peek_error(text::kEofValue);
    } else {
        st = r.peek_invalid_type(expected);
    }
    r.fix(st);
    return st;
}

template <class T>
Status integer_from(const Number& n, std::string_view expected, T& out) {
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                out = static_cast<T>(n.u);
                return Status::success();
            }
            return invalid_value(found::integer(n.u), expected);
        case Number::Kind::I64:
            if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                (n.i < 0 || static_cast<std::uint64_t>(n.i) <=
                                static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
                out = static_cast<T>(n.i);
                return Status::success();
            }
            return invalid_value(found::integer(n.i), expected);
        case Number::Kind::F64: break;
    }
    return invalid_type(found::floating(n.f), expected);
}

}  // namespace detail

// Integers of the wire: u16, u32, i32, u64 (and i64 where a peer sends one).
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view kName =
        std::is_signed_v<T>
            ? (sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64")
            : (sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64");
    static std::string expected() { return std::string(kName); }
    static Status read(Reader& r, T& out) {
        return detail::read_number(
            r, kName, [&](const Number& n) { return detail::integer_from(n, kName, out); });
    }
    static Status read(const Value& v, Mode, T& out) {
        if (v.kind() != Value::Kind::Number) return invalid_type(v.describe(), kName);
        return detail::integer_from(v.as_number(), kName, out);
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) {
            w.i64(v);
        } else {
            w.u64(v);
        }
    }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
    static T from(const Number& n) {
        switch (n.kind) {
            case Number::Kind::U64: return static_cast<T>(n.u);
            case Number::Kind::I64: return static_cast<T>(n.i);
            case Number::Kind::F64: break;
        }
        return static_cast<T>(n.f);
    }
    static Status read(Reader& r, T& out) {
        return detail::read_number(r, expected(), [&](const Number& n) {
            out = from(n);
            return Status::success();
        });
    }
    static Status read(const Value& v, Mode, T& out) {
        if (v.kind() != Value::Kind::Number) return invalid_type(v.describe(), expected());
        out = from(v.as_number());
        return Status::success();
    }
    static void write(Writer& w, T v) {
        if constexpr (sizeof(T) == 4) {
            w.f32(v);
        } else {
            w.f64(v);
        }
    }
};

template <>
struct Codec<bool> {
    static std::string expected() { return "a boolean"; }
    static Status read(Reader& r, bool& out) {
        int c = r.peek_ws();
        Status st;
        if (c == 't') {
            r.eat();
            KESTRO_JSON_TRY(r.parse_ident("rue"));
            out = true;
        } else if (c == 'f') {
            r.eat();
            KESTRO_JSON_TRY(r.parse_ident("alse"));
            out = false;
        } else if (c == -1) {
            return r.peek_error(text::kEofValue);
        } else {
            st = r.peek_invalid_type(expected());
        }
        r.fix(st);
        return st;
    }
    static Status read(const Value& v, Mode, bool& out) {
        if (v.kind() != Value::Kind::Bool) return invalid_type(v.describe(), expected());
        out = v.as_bool();
        return Status::success();
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
    static std::string expected() { return "a string"; }
    static Status read(Reader& r, std::string& out) {
        return detail::read_str(r, "a string", [&](std::string_view s) {
            // Building afresh is cheaper than the general replace of assign().
            out = std::string(s);
            return Status::success();
        });
    }
    static Status read(const Value& v, Mode, std::string& out) {
        if (v.kind() != Value::Kind::String) return invalid_type(v.describe(), expected());
        out = v.as_string();
        return Status::success();
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

// An optional value: null (or, read into a record, an absent key) is none.
template <class T>
struct Codec<std::optional<T>> {
    static std::string expected() { return "option"; }
    static Status read(Reader& r, std::optional<T>& out) {
        if (r.peek_ws() == 'n') {
            r.eat();
            out.reset();
            return r.parse_ident("ull");
        }
        return detail::read_fresh(r, out.emplace());
    }
    static Status read(const Value& v, Mode m, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return Status::success();
        }
        return Codec<T>::read(v, m, out.emplace());
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expected() { return "a sequence"; }
    static Status read(Reader& r, std::vector<T>& out) {
        out.clear();
        return detail::read_nested(r, "a sequence", nullptr, [&](Reader& rr) -> Status {
            bool first = true;
            for (;;) {
                bool has = false;
                KESTRO_JSON_TRY(rr.next_element(first, has));
                if (!has) return Status::success();
                KESTRO_JSON_TRY(detail::read_fresh(rr, out.emplace_back()));
            }
        });
    }
    static Status read(const Value& v, Mode m, std::vector<T>& out) {
        if (v.kind() != Value::Kind::Array) return invalid_type(v.describe(), expected());
        out.clear();
        out.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) {
            KESTRO_JSON_TRY(Codec<T>::read(e, m, out.emplace_back()));
        }
        return Status::success();
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.raw('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) w.raw(',');
            Codec<T>::write(w, v[i]);
        }
        w.raw(']');
    }
};

// Object keys: how a map key type reads from and writes to the key text.
template <class K, class Enable = void>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
    static Status from_key(std::string_view s, std::string& out) {
        out.assign(s);
        return Status::success();
    }
    static void write(Writer& w, const std::string& k) { w.string(k); }
};

// An object mapping keys to values; the last of repeated keys wins.
template <class K, class V, class Cmp, class Alloc>
struct Codec<std::map<K, V, Cmp, Alloc>> {
    using Map = std::map<K, V, Cmp, Alloc>;
    static std::string expected() { return "a map"; }
    static Status read(Reader& r, Map& out) {
        out.clear();
        return detail::read_nested(r, "a map", [&](Reader& rr) -> Status {
            bool first = true;
            for (;;) {
                bool has = false;
                std::string_view key;
                KESTRO_JSON_TRY(rr.next_key(first, key, has));
                if (!has) return Status::success();
                K k;
                KESTRO_JSON_TRY(KeyCodec<K>::from_key(key, k));
                KESTRO_JSON_TRY(rr.object_colon());
                V v;
                KESTRO_JSON_TRY(Codec<V>::read(rr, v));
                out.insert_or_assign(std::move(k), std::move(v));
            }
        }, nullptr);
    }
    static Status read(const Value& v, Mode m, Map& out) {
        if (v.kind() != Value::Kind::Object) return invalid_type(v.describe(), expected());
        out.clear();
        for (const auto& [key, val] : v.as_object()) {
            K k;
            KESTRO_JSON_TRY(KeyCodec<K>::from_key(key, k));
            V x;
            KESTRO_JSON_TRY(Codec<V>::read(val, m, x));
            out.insert_or_assign(std::move(k), std::move(x));
        }
        return Status::success();
    }
    static void write(Writer& w, const Map& m) {
        w.raw('{');
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) w.raw(',');
            first = false;
            KeyCodec<K>::write(w, k);
            w.raw(':');
            Codec<V>::write(w, v);
        }
        w.raw('}');
    }
};

// Any JSON, kept as a tree.
template <>
struct Codec<Value> {
    static std::string expected() { return "any valid JSON value"; }
    static Status read(Reader& r, Value& out) { return read_value(r, out, true); }
    static Status read(const Value& v, Mode, Value& out) {
        out = v;
        return Status::success();
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---------------------------------------------------------------------------
// Enumerations of plain names.
//
// Specialise `EnumNames<E>` with `static constexpr std::array<std::string_view, N>
// names` in declaration order (the enumerators being 0..N-1) and, for an
// enumeration with a catch-all variant, `static constexpr E other`.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
std::string_view enum_name(E e) {
    return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view s) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) return static_cast<E>(i);
    }
    if constexpr (requires { EnumNames<E>::other; }) {
        return EnumNames<E>::other;
    } else {
        return std::nullopt;
    }
}

namespace detail {

template <NamedEnum E>
Status enum_variant(std::string_view s, E& out) {
    if (auto e = enum_from_name<E>(s)) {
        out = *e;
        return Status::success();
    }
    const auto& names = EnumNames<E>::names;
    return unknown_variant(s, names.data(), names.size());
}

inline constexpr std::string_view kVariantIdentifier = "variant identifier";

// The value beside a variant name in the one-key form: null.
inline Status read_unit(Reader& r) {
    int c = r.peek_ws();
    Status st;
    if (c == 'n') {
        r.eat();
        KESTRO_JSON_TRY(r.parse_ident("ull"));
    } else if (c == -1) {
        return r.peek_error(text::kEofValue);
    } else {
        st = r.peek_invalid_type("unit");
    }
    r.fix(st);
    return st;
}

}  // namespace detail

template <NamedEnum E>
struct Codec<E> {
    static std::string expected() { return "string or map"; }
    static Status read(Reader& r, E& out) {
        auto variant = [&](std::string_view s) { return detail::enum_variant(s, out); };
        int c = r.peek_ws();
        if (c == '"') return detail::read_str(r, detail::kVariantIdentifier, variant);
        if (c == -1) return r.peek_error(text::kEofValue);
        if (c != '{') {
            // Any other value is named as on every path (a misspelt literal stops reading
            // where it breaks).
            Status st = r.peek_invalid_type(expected());
            r.fix(st);
            return st;
        }
        KESTRO_JSON_TRY(r.enter());
        r.eat();
        Status st = detail::read_str(r, detail::kVariantIdentifier, variant);
        if (st.ok()) st = r.object_colon();
        if (st.ok()) st = detail::read_unit(r);
        r.leave();
        if (st.failed()) return st;
        c = r.peek_ws();
        if (c == '}') {
            r.eat();
            return Status::success();
        }
        return r.error(c == -1 ? text::kEofObject : text::kExpectedValue);
    }
    static Status read(const Value& v, Mode m, E& out) {
        if (v.kind() == Value::Kind::String) return detail::enum_variant(v.as_string(), out);
        if (v.kind() != Value::Kind::Object) return invalid_type(v.describe(), expected());
        const auto& obj = v.as_object();
        if (obj.size() != 1) return invalid_value(found::kMap, "map with a single key");
        KESTRO_JSON_TRY(detail::enum_variant(obj[0].first, out));
        const Value& unit = obj[0].second;
        bool empty_object = unit.kind() == Value::Kind::Object && unit.as_object().empty();
        if (unit.is_null() || (m == Mode::Buffered && empty_object)) return Status::success();
        return invalid_type(unit.describe(), "unit");
    }
    static void write(Writer& w, E v) { w.string(enum_name(v)); }
};

// ---------------------------------------------------------------------------
// Three-state patch field: keep (key left out), clear (null) or set.
template <class T>
class Patch {
public:
    Patch() = default;
    static Patch keep() { return Patch(); }
    static Patch clear() {
        Patch p;
        p.state_.emplace();
        return p;
    }
    static Patch set(T v) {
        Patch p;
        p.state_.emplace(std::move(v));
        return p;
    }
    bool is_keep() const { return !state_; }
    bool is_clear() const { return state_ && !*state_; }
    const std::optional<T>& value() const { return *state_; }
    std::optional<std::optional<T>>& state() { return state_; }
    friend bool operator==(const Patch&, const Patch&) = default;

private:
    std::optional<std::optional<T>> state_;
};

template <class T>
struct Codec<Patch<T>> {
    static std::string expected() { return Codec<std::optional<T>>::expected(); }
    static Status read(Reader& r, Patch<T>& out) {
        return Codec<std::optional<T>>::read(r, out.state().emplace());
    }
    static Status read(const Value& v, Mode m, Patch<T>& out) {
        return Codec<std::optional<T>>::read(v, m, out.state().emplace());
    }
    static void write(Writer& w, const Patch<T>& v) {
        Codec<std::optional<T>>::write(w, v.is_keep() ? std::optional<T>() : v.value());
    }
};

}  // namespace protocol::json
