/*
 * Reads an overwrite's target from an object or a two-element array, and writes it as an object.
 * One read path pulls from a streaming reader, the other walks a value already parsed; both skip
 * unrelated object keys and refuse a missing or repeated tag or id. The two paths mirror each
 * other case by case, so a change to what one accepts belongs in the other as well.
 */
#include "protocol/model/overwrite.hpp"

#include "protocol/json/tagged.hpp"

namespace protocol::model {

std::string debug_string(const OverwriteTarget& t) {
    return std::string(t.is_role() ? "Role(" : "Member(") + debug_string(t.id) + ")";
}

}  // namespace protocol::model

namespace protocol::json {

namespace {

using model::OverwriteKind;
using Target = model::OverwriteTarget;

constexpr std::string_view kExpected = "adjacently tagged enum OverwriteTarget";
constexpr std::string_view kTagKey = "type";
constexpr std::string_view kIdKey = "id";

// `End` is no key: it reports that the object ran out.
enum class Key : std::uint8_t { Tag, Id, Other, End };

Key classify(std::string_view key) {
    if (key == kTagKey) return Key::Tag;
    if (key == kIdKey) return Key::Id;
    return Key::Other;
}

// The next `type` or `id` of a streamed object, skipping every other key with
// its value; End when the object ends.
Status next_relevant(Reader& r, bool& first, Key& out) {
    for (;;) {
        bool has = false;
        std::string_view key;
        KESTRO_JSON_TRY(r.next_key(first, key, has));
        if (!has) {
            out = Key::End;
            return Status::success();
        }
        out = classify(key);
        // The reader still stands before the colon here, so a caller that goes on must consume it
        // before the value. For a skipped key both are consumed below, which keeps the reader in
        // step.
        if (out != Key::Other) return Status::success();
        KESTRO_JSON_TRY(r.object_colon());
        KESTRO_JSON_TRY(r.ignore_value());
    }
}

// After both keys: only unrelated keys may follow.
Status no_repeat(Key k) {
    if (k == Key::Tag) return duplicate_field(kTagKey);
    if (k == Key::Id) return duplicate_field(kIdKey);
    // `Other` never arrives, as both searches skip such keys, so success means the object ended.
    return Status::success();
}

Status read_entries(Reader& r, Target& out) {
    // One flag serves every search of this object and must not be reset between them.
    bool first = true;
    Key k;
    KESTRO_JSON_TRY(next_relevant(r, first, k));
    if (k == Key::End) return missing_field(kTagKey);
    if (k == Key::Tag) {
        KESTRO_JSON_TRY(r.object_colon());
        KESTRO_JSON_TRY(json::tagged::read_tag(r, out.kind));
        KESTRO_JSON_TRY(next_relevant(r, first, k));
        if (k == Key::Tag) return duplicate_field(kTagKey);
        if (k == Key::End) return missing_field(kIdKey);
        KESTRO_JSON_TRY(r.object_colon());
        KESTRO_JSON_TRY(Codec<Snowflake>::read(r, out.id));
    } else {
        // The id comes first: hold it as any JSON value until the tag is read.
        KESTRO_JSON_TRY(r.object_colon());
        Value held;
        KESTRO_JSON_TRY(read_value(r, held, false));
        KESTRO_JSON_TRY(next_relevant(r, first, k));
        if (k == Key::Id) return duplicate_field(kIdKey);
        if (k == Key::End) return missing_field(kTagKey);
        KESTRO_JSON_TRY(r.object_colon());
        KESTRO_JSON_TRY(json::tagged::read_tag(r, out.kind));
        // The held id is decoded in `Buffered` mode because it no longer comes straight from the
        // stream, as it does when the tag is first.
        KESTRO_JSON_TRY(Codec<Snowflake>::read(held, Mode::Buffered, out.id));
    }
    // A third search runs to the end of the object: {"type":"role","id":"5","x":1} passes, while a
    // second "id" in place of "x" is a duplicate.
    KESTRO_JSON_TRY(next_relevant(r, first, k));
    return no_repeat(k);
}

// Array form: [tag, id], the tag a plain string only.
Status read_elements(Reader& r, Target& out) {
    bool first = true;
    bool has = false;
    KESTRO_JSON_TRY(r.next_element(first, has));
    if (!has) return invalid_length(0, kExpected);
    KESTRO_JSON_TRY(detail::read_str(r, detail::kVariantIdentifier, [&](std::string_view s) {
        return detail::enum_variant(s, out.kind);
    }));
    KESTRO_JSON_TRY(r.next_element(first, has));
    if (!has) return invalid_length(1, kExpected);
    // Returns after the second element without looking for a third; closing the array is left to
    // `end_seq` in the caller.
    return Codec<Snowflake>::read(r, out.id);
}

// The tag as the first array element of a node. Buffered content also takes
// the variant's index.
Status read_tag_element(const Value& v, Mode m, OverwriteKind& out) {
    if (v.kind() == Value::Kind::String) return detail::enum_variant(v.as_string(), out);
    if (m == Mode::Buffered && v.kind() == Value::Kind::Number) {
        const Number& n = v.as_number();
        // The cast relies on `Role` being 0 and `Member` 1, so 1 reads as `Member` and 2 is
        // refused. A new kind must raise this bound and the one in the message.
        if (n.kind == Number::Kind::U64 && n.u < 2) {
            out = static_cast<OverwriteKind>(n.u);
            return Status::success();
        }
        return invalid_value(n.describe(), "variant index 0 <= i < 2");
    }
    // A number in `Tree` mode also ends here, since only `Buffered` mode takes an index.
    return invalid_type(v.describe(), detail::kVariantIdentifier);
}

Status read_node_entries(const Value::Object& obj, Mode m, Target& out) {
    // The lambda shares `i` and `value` by reference: each search resumes after the entry last
    // returned, and `value` points into `obj` without a copy.
    std::size_t i = 0;
    const Value* value = nullptr;
    auto next_relevant = [&]() {
        while (i < obj.size()) {
            const auto& [key, val] = obj[i++];
            Key k = classify(key);
            if (k != Key::Other) {
                value = &val;
                return k;
            }
        }
        return Key::End;
    };
    Key k = next_relevant();
    if (k == Key::End) return missing_field(kTagKey);
    if (k == Key::Tag) {
        KESTRO_JSON_TRY(json::tagged::read_tag(*value, m, out.kind));
        k = next_relevant();
        if (k == Key::Tag) return duplicate_field(kTagKey);
        if (k == Key::End) return missing_field(kIdKey);
        KESTRO_JSON_TRY(Codec<Snowflake>::read(*value, m, out.id));
    } else {
        // Kept aside because the next search moves `value` on to the tag.
        const Value* held = value;
        k = next_relevant();
        if (k == Key::Id) return duplicate_field(kIdKey);
        if (k == Key::End) return missing_field(kTagKey);
        KESTRO_JSON_TRY(json::tagged::read_tag(*value, m, out.kind));
        KESTRO_JSON_TRY(Codec<Snowflake>::read(*held, m, out.id));
    }
    return no_repeat(next_relevant());
}

}  // namespace

std::string Codec<Target>::expected() {
    return std::string(kExpected);
}

Status Codec<Target>::read(Reader& r, Target& out) {
    // Starting from the default drops earlier contents, but a failed read may still leave `kind`
    // set beside a default id, so callers must go by the status.
    out = Target{};
    int c = r.peek_ws();
    Status st;
    if (c == '{' || c == '[') {
        KESTRO_JSON_TRY(r.enter());
        r.eat();
        // The status is held rather than returned at once, so that `leave` runs after a failed
        // body too and stays paired with `enter`.
        st = c == '{' ? read_entries(r, out) : read_elements(r, out);
        r.leave();
        Status end = c == '{' ? r.end_map() : r.end_seq();
        // The first error wins: the closing check counts only when the body was read without one.
        if (st.ok()) st = std::move(end);
    } else if (c == -1) {
        return r.peek_error(text::kEofValue);
    } else {
        st = r.peek_invalid_type(kExpected);
    }
    r.fix(st);
    return st;
}

Status Codec<Target>::read(const Value& v, Mode m, Target& out) {
    out = Target{};
    if (v.kind() == Value::Kind::Object) return read_node_entries(v.as_object(), m, out);
    if (v.kind() == Value::Kind::Array) {
        const auto& arr = v.as_array();
        if (arr.empty()) return invalid_length(0, kExpected);
        KESTRO_JSON_TRY(read_tag_element(arr[0], m, out.kind));
        if (arr.size() < 2) return invalid_length(1, kExpected);
        KESTRO_JSON_TRY(Codec<Snowflake>::read(arr[1], m, out.id));
        // The length is checked after both elements are decoded, so a bad tag or id in an overlong
        // array is reported before the extra elements. The wording depends on the mode.
        if (arr.size() > 2) {
            if (m == Mode::Tree) return invalid_length(arr.size(), "fewer elements in array");
            return invalid_length(arr.size(), "2 elements in sequence");
        }
        return Status::success();
    }
    return invalid_type(v.describe(), kExpected);
}

// The tag is written first, so reading this form back from a stream never needs to hold the id.
void Codec<Target>::write(Writer& w, const Target& v) {
    w.raw('{');
    w.key(kTagKey);
    w.string(enum_name(v.kind));
    w.raw(',');
    w.key(kIdKey);
    Codec<Snowflake>::write(w, v.id);
    w.raw('}');
}

}  // namespace protocol::json
