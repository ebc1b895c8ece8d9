// Records from one declarative field table each. A record type `R` gets its
// codec by specialising `Record<R>`:
//
//   template <> struct Record<Invite> {
//       static constexpr std::string_view name = "Invite";
//       static constexpr auto fields = std::tuple{
//           field("code", &Invite::code),
//           field("channelId", &Invite::channel_id, In::Optional),
//           ...};
//   };
//
// Key matching, duplicates, the first missing key in declaration order, the
// array form with its length texts and the output rules all live here. A record
// may also write entries that are none of its fields (never read, no place in
// the array form) with `static void write_extra(Writer&, const R&, bool& first)`.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "protocol/json/codec.hpp"
#include "protocol/json/value.hpp"

namespace protocol::json {

// Input rule of a field.
enum class In : std::uint8_t {
    Required,   // the key must be present
    Optional,   // absent or null is none (the member is an optional)
    Defaulted,  // absent takes the member's default (empty list, false, 0, none)
};

// Output rule of a field; an optional written under `Always` is null when absent.
enum class Out : std::uint8_t {
    Always,
    OmitWhenAbsent,  // optional none, or a patch field left unchanged
    OmitWhenEmpty,   // empty list or text
    OmitWhenFalse,
};

template <class C, class M>
struct Field {
    using Member = M;
    std::string_view key;
    M C::*member;
    In in;
    Out out;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, In in = In::Required,
                            Out out = Out::Always) {
    return {key, member, in, out};
}

template <class R>
struct Record;

template <class R>
concept WireRecord = requires {
    Record<R>::name;
    Record<R>::fields;
};

// A record that holds another record's keys in its own object (`Me` holds the user's) derives
// from it and names it `Flattened` beside its own fields. While the object is read, the keys
// that are not its own are held as buffered content, and the flattened record is decoded from
// them once the object has ended, before its own missing keys are checked; like every error of
// buffered content, its errors carry no position of their own, and the enclosing reader gives
// them the one where it stands. Such a record has no array form. Written, the flattened
// record's keys come first.
template <class R>
concept Flattening = WireRecord<R> && requires { typename Record<R>::Flattened; };

namespace detail {

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;

template <class R>
const std::string& struct_text() {
    static const std::string text = "struct " + std::string(Record<R>::name);
    return text;
}

template <class R>
const std::string& array_text() {
    static const std::string text = "struct " + std::string(Record<R>::name) + " with " +
                                    std::to_string(field_count<R>) + " elements";
    return text;
}

template <class R, std::size_t... I>
int match_key(std::string_view key, std::index_sequence<I...>) {
    int found = -1;
    ((key == std::get<I>(Record<R>::fields).key ? (found = static_cast<int>(I), true) : false) || ...);
    return found;
}

template <class R>
int match_key(std::string_view key) {
    return match_key<R>(key, std::make_index_sequence<field_count<R>>{});
}

// Calls `f(std::integral_constant<std::size_t, I>)` for the field whose key
// this is; false when no field has it.
template <class R, class F, std::size_t... I>
bool with_field(std::string_view key, F&& f, std::index_sequence<I...>) {
    return ((key == std::get<I>(Record<R>::fields).key
                 ? (f(std::integral_constant<std::size_t, I>{}), true)
                 : false) ||
            ...);
}

template <class R, std::size_t... I>
std::string_view key_at(int index, std::index_sequence<I...>) {
    std::string_view key;
    ((index == static_cast<int>(I) ? (key = std::get<I>(Record<R>::fields).key, true) : false) || ...);
    return key;
}

// Reads field `index` from the source into `out`.
template <class R, class Src, std::size_t... I>
Status read_field(int index, Src&& read, R& out, std::index_sequence<I...>) {
    Status st;
    ((index == static_cast<int>(I)
          ? (st = read(std::get<I>(Record<R>::fields), out.*(std::get<I>(Record<R>::fields).member)),
             true)
          : false) ||
     ...);
    return st;
}

// A key as the raw bytes that spell it, with its closing quote and the colon right after
// it, in the two words that Reader::ahead16 loads: a key that is plain ASCII without quotes,
// backslashes or control characters is spelt this way exactly when the input holds it
// unescaped. Keys of more than fourteen bytes, or with such bytes, have no pattern and are
// always decoded first; so is any key with white space before its colon.
struct KeyPattern {
    std::uint64_t lo = 0, hi = 0;
    std::uint64_t lo_mask = 0, hi_mask = 0;
    std::size_t length = 0;  // key, quote and colon
    bool usable = false;
};

consteval KeyPattern key_pattern(std::string_view key) {
    KeyPattern p;
    if (key.size() > 14) return p;
    for (char c : key) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') return p;
    }
    p.length = key.size() + 2;
    for (std::size_t i = 0; i < p.length; ++i) {
        char c = i < key.size() ? key[i] : i == key.size() ? '"' : ':';
        std::uint64_t byte = static_cast<unsigned char>(c);
        // Memory order: the first byte is the low one on a little-endian machine.
        unsigned shift =
            std::endian::native == std::endian::little ? 8 * (i % 8) : 56 - 8 * (i % 8);
        (i < 8 ? p.lo : p.hi) |= byte << shift;
        (i < 8 ? p.lo_mask : p.hi_mask) |= std::uint64_t{0xFF} << shift;
    }
    p.usable = true;
    return p;
}

template <class R, std::size_t I>
inline constexpr KeyPattern key_pattern_of = key_pattern(std::get<I>(Record<R>::fields).key);

// After the last key: the first required field not seen, in declaration order.
template <class R, std::size_t... I>
Status check_missing(std::uint64_t seen, std::index_sequence<I...>) {
    Status st;
    ((std::get<I>(Record<R>::fields).in == In::Required && !(seen & (std::uint64_t{1} << I))
          ? (st = missing_field(std::get<I>(Record<R>::fields).key), true)
          : false) ||
     ...);
    return st;
}

template <class M>
bool omitted(Out rule, const M& v) {
    switch (rule) {
        case Out::Always: return false;
        case Out::OmitWhenAbsent:
            if constexpr (requires { v.has_value(); }) {
                return !v.has_value();
            } else if constexpr (requires { v.is_keep(); }) {
                return v.is_keep();
            }
            return false;
        case Out::OmitWhenEmpty:
            // Only a container's emptiness; a scalar's static `empty()` factory is no test.
            if constexpr (requires { { v.empty() } -> std::same_as<bool>; }) return v.empty();
            return false;
        case Out::OmitWhenFalse:
            if constexpr (std::is_same_v<M, bool>) return !v;
            return false;
    }
    return false;
}

}  // namespace detail

template <WireRecord R>
struct Codec<R> {
    static_assert(detail::field_count<R> <= 64, "records hold at most 64 fields");
    static constexpr std::size_t N = detail::field_count<R>;
    using Indices = std::make_index_sequence<N>;

    static std::string expected() { return detail::struct_text<R>(); }

    static Status read(Reader& r, R& out) {
        out = R{};
        return read_fresh(r, out);
    }

    // For a record that holds its defaults already (a new list element, a
    // member of a record being read): the same decode without the reset.
    static Status read_fresh(Reader& r, R& out) {
        if constexpr (Flattening<R>) {
            return detail::read_nested(
                r, detail::struct_text<R>(), [&](Reader& rr) { return read_flat_entries(rr, out); },
                nullptr);
        } else {
            return detail::read_nested(
                r, detail::struct_text<R>(), [&](Reader& rr) { return read_entries(rr, out); },
                [&](Reader& rr) { return read_elements(rr, out); });
        }
    }

    static Status read(const Value& v, Mode m, R& out) {
        out = R{};
        if constexpr (Flattening<R>) {
            return read_flat_node(v, m, out);
        }
        if (v.kind() == Value::Kind::Object) {
            std::uint64_t seen = 0;
            for (const auto& [key, val] : v.as_object()) {
                int idx = detail::match_key<R>(key);
                if (idx < 0) continue;
                auto bit = std::uint64_t{1} << idx;
                if (seen & bit) return duplicate_field(detail::key_at<R>(idx, Indices{}));
                seen |= bit;
                KESTRO_JSON_TRY(detail::read_field<R>(
                    idx, [&](const auto&, auto& member) {
                        return Codec<std::decay_t<decltype(member)>>::read(val, m, member);
                    },
                    out, Indices{}));
            }
            return detail::check_missing<R>(seen, Indices{});
        }
        if (v.kind() == Value::Kind::Array) {
            const auto& arr = v.as_array();
            for (std::size_t i = 0; i < N; ++i) {
                auto read_elem = [&](const auto& f, auto& member) -> Status {
                    if (i < arr.size()) return Codec<std::decay_t<decltype(member)>>::read(arr[i], m, member);
                    if (f.in == In::Defaulted) return Status::success();
                    return invalid_length(i, detail::array_text<R>());
                };
                KESTRO_JSON_TRY(detail::read_field<R>(static_cast<int>(i), read_elem, out, Indices{}));
            }
            if (arr.size() > N) {
                if (m == Mode::Tree) return invalid_length(arr.size(), "fewer elements in array");
                return invalid_length(arr.size(), N == 1 ? std::string("1 element in sequence")
                                                         : std::to_string(N) + " elements in sequence");
            }
            return Status::success();
        }
        return invalid_type(v.describe(), detail::struct_text<R>());
    }

    static void write(Writer& w, const R& v) {
        w.raw('{');
        bool first = true;
        write_entries(w, v, first);
        w.raw('}');
    }

    // The record's entries inside an object being written.
    static void write_entries(Writer& w, const R& v, bool& first) {
        if constexpr (Flattening<R>) {
            using F = typename Record<R>::Flattened;
            Codec<F>::write_entries(w, static_cast<const F&>(v), first);
        }
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     const auto& member = v.*(f.member);
                     if (detail::omitted(f.out, member)) return;
                     if (!first) w.raw(',');
                     first = false;
                     w.key(f.key);
                     Codec<std::decay_t<decltype(member)>>::write(w, member);
                 }()),
                 ...);
            },
            Record<R>::fields);
        if constexpr (requires { Record<R>::write_extra(w, v, first); })
            Record<R>::write_extra(w, v, first);
    }

private:
    // The flattened record from the keys held for it, then the record's own missing keys.
    static Status settle_flat(Value::Object held, std::uint64_t seen, R& out) {
        using F = typename Record<R>::Flattened;
        KESTRO_JSON_TRY(Codec<F>::read(Value(std::move(held)), Mode::Buffered,
                                       static_cast<F&>(out)));
        return detail::check_missing<R>(seen, Indices{});
    }

    // Field I's value from the reader, after its key (and the colon, when colon_read); a key
    // seen before is an error, whichever path read it.
    template <std::size_t I>
    static Status read_own(Reader& r, std::uint64_t& seen, R& out, bool colon_read) {
        const auto& f = std::get<I>(Record<R>::fields);
        constexpr auto bit = std::uint64_t{1} << I;
        if (seen & bit) return duplicate_field(f.key);
        seen |= bit;
        if (!colon_read) KESTRO_JSON_TRY(r.object_colon());
        return detail::read_fresh(r, out.*(f.member));
    }

    static Status read_flat_entries(Reader& r, R& out) {
        std::uint64_t seen = 0;
        Value::Object held;
        bool first = true;
        for (;;) {
            bool has = false;
            std::string_view key;
            KESTRO_JSON_TRY(r.next_key(first, key, has));
            if (!has) break;
            Status st;
            const bool own = detail::with_field<R>(
                key,
                [&](auto index) {
                    st = read_own<decltype(index)::value>(r, seen, out, /*colon_read=*/false);
                },
                Indices{});
            if (st.failed()) return st;
            if (own) continue;
            std::string name(key);  // the view lives only until the next string
            KESTRO_JSON_TRY(r.object_colon());
            Value value;
            KESTRO_JSON_TRY(read_value(r, value, /*sorted=*/false));
            held.emplace_back(std::move(name), std::move(value));
        }
        return settle_flat(std::move(held), seen, out);
    }

    static Status read_flat_node(const Value& v, Mode m, R& out) {
        if (v.kind() != Value::Kind::Object) return invalid_type(v.describe(), detail::struct_text<R>());
        std::uint64_t seen = 0;
        Value::Object held;
        for (const auto& [key, val] : v.as_object()) {
            const int idx = detail::match_key<R>(key);
            if (idx < 0) {
                held.emplace_back(key, val);
                continue;
            }
            const auto bit = std::uint64_t{1} << idx;
            if (seen & bit) return duplicate_field(detail::key_at<R>(idx, Indices{}));
            seen |= bit;
            KESTRO_JSON_TRY(detail::read_field<R>(
                idx,
                [&](const auto&, auto& member) {
                    return Codec<std::decay_t<decltype(member)>>::read(val, m, member);
                },
                out, Indices{}));
        }
        return settle_flat(std::move(held), seen, out);
    }

    static Status read_entries(Reader& r, R& out) {
        std::uint64_t seen = 0;
        bool first = true;
        for (;;) {
            bool has = false;
            KESTRO_JSON_TRY(r.next_key_open(first, has));
            if (!has) break;
            // The key is matched and its field read in one step, with no
            // index to dispatch on in between.
            Status st;
            auto read_member = [&](auto index, bool colon_read) {
                st = read_own<decltype(index)::value>(r, seen, out, colon_read);
            };
            // Keys come unescaped and mostly in table order: their raw bytes are compared
            // with the fields not yet seen, sixteen bytes at once, before any string is
            // decoded. A repeated key, an escaped one or an unknown one is decoded below.
            std::uint64_t lo, hi;
            if (r.ahead16(lo, hi) && raw_match(r, lo, hi, seen, read_member, Indices{})) {
                if (st.failed()) return st;
                continue;
            }
            std::string_view key;
            KESTRO_JSON_TRY(r.parse_str(key));
            bool known = detail::with_field<R>(
                key, [&](auto index) { read_member(index, false); }, Indices{});
            if (st.failed()) return st;
            if (!known) {
                KESTRO_JSON_TRY(r.object_colon());
                KESTRO_JSON_TRY(r.ignore_value());
            }
        }
        return detail::check_missing<R>(seen, Indices{});
    }

    template <class F, std::size_t... I>
    static bool raw_match(Reader& r, std::uint64_t lo, std::uint64_t hi, std::uint64_t seen,
                          F& read_member, std::index_sequence<I...>) {
        auto try_one = [&](auto index) {
            constexpr std::size_t K = decltype(index)::value;
            constexpr detail::KeyPattern p = detail::key_pattern_of<R, K>;
            if constexpr (!p.usable) {
                return false;
            } else {
                if (seen & (std::uint64_t{1} << K)) return false;
                if ((((lo ^ p.lo) & p.lo_mask) | ((hi ^ p.hi) & p.hi_mask)) != 0) return false;
                r.skip(p.length);
                read_member(index, true);
                return true;
            }
        };
        return (try_one(std::integral_constant<std::size_t, I>{}) || ...);
    }

    static Status read_elements(Reader& r, R& out) {
        bool first = true;
        bool ended = false;
        for (std::size_t i = 0; i < N; ++i) {
            if (!ended) {
                bool has = false;
                KESTRO_JSON_TRY(r.next_element(first, has));
                ended = !has;
            }
            auto read_elem = [&](const auto& f, auto& member) -> Status {
                if (!ended) return detail::read_fresh(r, member);
                if (f.in == In::Defaulted) return Status::success();
                return invalid_length(i, detail::array_text<R>());
            };
            KESTRO_JSON_TRY(detail::read_field<R>(static_cast<int>(i), read_elem, out, Indices{}));
        }
        return Status::success();
    }
};

}  // namespace protocol::json
