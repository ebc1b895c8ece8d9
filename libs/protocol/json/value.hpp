// Parsed JSON held in memory: the value tree (objects with sorted, unique keys,
// the last of repeated keys winning) for IPC arguments and gateway payloads,
// and the buffered form (entries in arrival order, repeats kept) for content
// read ahead of the tag that says what it is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json/reader.hpp"

namespace protocol::json {

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(Number n) : data_(n) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}
    static Value u64(std::uint64_t v) { return Value(Number::of_u64(v)); }
    static Value i64(std::int64_t v) { return Value(Number::of_i64(v)); }
    static Value f64(double v) { return Value(Number::of_f64(v)); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Lookup in a tree object (sorted keys); null when absent or not an object.
    const Value* find(std::string_view key) const;

    // How an error text names this value ("null", "string \"x\"", "map", ...).
    std::string describe() const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

// Content read ahead of its tag: a value whose objects keep arrival order and
// repeated keys. Decoding from it follows the buffered rules.
struct Buffered {
    Value content;
    friend bool operator==(const Buffered&, const Buffered&) = default;
};

// Reads one value from the reader into a tree (`sorted`) or buffered form,
// counting its nesting toward the reader's limit.
[[nodiscard]] Status read_value(Reader& r, Value& out, bool sorted);

// The buffered form of a tree value (a tree is valid buffered content).
Buffered buffer(Value tree);

// Turns buffered content into a tree in place, all the way down: one value per
// key, sorted by key, the last of repeated keys winning.
void make_tree(Value& content);

}  // namespace protocol::json
