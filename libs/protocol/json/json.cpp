/*
 * Parses whole documents into value trees and writes trees back as text. Both parse entry points
 * share one helper and differ in the `sorted` flag they pass to `read_value`.
 */
#include "protocol/json/json.hpp"

namespace protocol::json {

namespace {
std::expected<Value, Error> parse_whole(std::string_view bytes, bool sorted) {
    Reader r(bytes, true);
    Value v;
    Status st = read_value(r, v, sorted);
    // Checked only after a successful read, so an earlier error is not overwritten.
    if (st.ok()) st = r.end();
    if (st.failed()) return std::unexpected(std::move(st.error()));
    return v;
}
}  // namespace

std::expected<Value, Error> parse_tree(std::string_view bytes) { return parse_whole(bytes, true); }

std::expected<Buffered, Error> parse_buffered(std::string_view bytes) {
    auto v = parse_whole(bytes, false);
    if (!v) return std::unexpected(std::move(v.error()));
    return Buffered{std::move(*v)};
}

std::string to_json(const Value& value) {
    std::string out;
    Writer(out).value(value);
    return out;
}

}  // namespace protocol::json
