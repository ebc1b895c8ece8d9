/*
 * Parses JSON from a Reader into an in-memory Value and looks up members in the result. read_value
 * recurses through arrays and objects, passing `sorted` down unchanged so that nested objects take
 * the same form as the outer one. Sorted objects go through sort_unique as they close; unsorted
 * ones keep their entries as read until make_tree applies that same step. find depends on the
 * resulting key order, so buffered content has to go through make_tree before it is searched.
 */
#include "protocol/json/value.hpp"

#include <algorithm>

namespace protocol::json {

// Binary search, so on unsorted entries it can miss a key that is present. The returned pointer
// refers into the object's own vector and is invalidated when that vector is changed or destroyed.
const Value* Value::find(std::string_view key) const {
    if (kind() != Kind::Object) return nullptr;
    const auto& obj = as_object();
    auto it = std::lower_bound(obj.begin(), obj.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    // lower_bound gives the first key not less than the wanted one, which may be a different key:
    // searching for "b" among "a" and "c" stops at "c".
    if (it == obj.end() || it->first != key) return nullptr;
    return &it->second;
}

std::string Value::describe() const {
    switch (kind()) {
        case Kind::Null: return std::string(found::kNull);
        case Kind::Bool: return found::boolean(as_bool());
        case Kind::Number: return as_number().describe();
        case Kind::String: return found::string(as_string());
        case Kind::Array: return std::string(found::kSequence);
        case Kind::Object: break;
    }
    return std::string(found::kMap);
}

namespace {

// Sorts by key, keeping the last of repeated keys.
void sort_unique(Value::Object& obj) {
    // Stability keeps repeated keys in arrival order, which the merge below needs in order to let
    // the last one win: a:1, b:2, a:3 sorts to a:1, a:3, b:2 and ends as a:3, b:2.
    std::stable_sort(obj.begin(), obj.end(),
                     [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
    Value::Object out;
    out.reserve(obj.size());
    for (auto& m : obj) {
        if (!out.empty() && out.back().first == m.first) {
            out.back().second = std::move(m.second);
        } else {
            out.push_back(std::move(m));
        }
    }
    obj = std::move(out);
}

}  // namespace

// Parses into locals and assigns `out` only on success, so a failed read leaves the caller's value
// as it was.
Status read_value(Reader& r, Value& out, bool sorted) {
    int c = r.peek_ws();
    Status st;
    switch (c) {
        case -1: return r.peek_error(text::kEofValue);
        case 'n':
            r.eat();
            // The switch has already matched the first letter and eat() has consumed it, so only
            // the rest of the word is checked.
            KESTRO_JSON_TRY(r.parse_ident("ull"));
            out = Value();
            return Status::success();
        case 't':
            r.eat();
            KESTRO_JSON_TRY(r.parse_ident("rue"));
            out = Value(true);
            return Status::success();
        case 'f':
            r.eat();
            KESTRO_JSON_TRY(r.parse_ident("alse"));
            out = Value(false);
            return Status::success();
        case '"': {
            r.eat();
            std::string_view s;
            KESTRO_JSON_TRY(r.parse_str(s));
            out = Value(std::string(s));
            return Status::success();
        }
        case '[': {
            KESTRO_JSON_TRY(r.enter());
            r.eat();
            Value::Array arr;
            bool first = true;
            for (;;) {
                bool has = false;
                if ((st = r.next_element(first, has)).failed() || !has) break;
                Value elem;
                if ((st = read_value(r, elem, sorted)).failed()) break;
                arr.push_back(std::move(elem));
            }
            // Every exit from the loop lands here, so the nesting level is given back after a
            // failed element too. end_seq also runs in both cases, but its status counts only when
            // no earlier error is held in `st`.
            r.leave();
            Status end = r.end_seq();
            if (st.ok()) st = std::move(end);
            if (st.ok()) out = Value(std::move(arr));
            break;
        }
        case '{': {
            KESTRO_JSON_TRY(r.enter());
            r.eat();
            Value::Object obj;
            bool first = true;
            for (;;) {
                bool has = false;
                std::string_view key;
                if ((st = r.next_key(first, key, has)).failed() || !has) break;
                // Copied before the reader moves on, so the member owns its key whatever the view
                // pointed into.
                std::string k(key);
                if ((st = r.object_colon()).failed()) break;
                Value v;
                if ((st = read_value(r, v, sorted)).failed()) break;
                obj.emplace_back(std::move(k), std::move(v));
            }
            r.leave();
            Status end = r.end_map();
            if (st.ok()) st = std::move(end);
            if (st.ok()) {
                if (sorted) sort_unique(obj);
                out = Value(std::move(obj));
            }
            break;
        }
        default: {
            if (c != '-' && (c < '0' || c > '9')) return r.peek_error(text::kExpectedValue);
            bool positive = c != '-';
            // Only the sign is consumed here: for -42 parse_integer starts at the 4 with
            // `positive` false, and for 42 nothing has been eaten yet.
            if (!positive) r.eat();
            Number n;
            KESTRO_JSON_TRY(r.parse_integer(positive, n));
            out = Value(n);
            return Status::success();
        }
    }
    // Only the array and object cases get here; the others have already returned.
    r.fix(st);
    return st;
}

Buffered buffer(Value tree) { return Buffered{std::move(tree)}; }

// Works in place from the innermost objects outwards; scalars are left alone. Values of repeated
// keys are converted as well, before sort_unique drops all but the last.
void make_tree(Value& content) {
    if (content.kind() == Value::Kind::Array) {
        for (auto& e : content.as_array()) make_tree(e);
        return;
    }
    if (content.kind() != Value::Kind::Object) return;
    auto& obj = content.as_object();
    for (auto& m : obj) make_tree(m.second);
    sort_unique(obj);
}

}  // namespace protocol::json
