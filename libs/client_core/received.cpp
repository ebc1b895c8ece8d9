#include "client_core/received.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "protocol/text.hpp"
#include "server_core/validate.hpp"

namespace client_core::received {

using server_core::kMessageMaxChars;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
    return is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The byte after the angle-bracket token that starts at `text[at]` (a user, role or channel
// mention, a custom emoji), or `at` when none starts there.
std::size_t angle_token_end(std::string_view text, std::size_t at) {
    std::size_t i = at;
    const auto next_is = [&](char c) { return i < text.size() && text[i] == c; };
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i > from;
    };
    if (!next_is('<')) return at;
    ++i;
    if (next_is('@')) {
        ++i;
        if (next_is('!') || next_is('&')) ++i;
        if (!digits()) return at;
    } else if (next_is('#')) {
        ++i;
        if (!digits()) return at;
    } else {
        if (next_is('a')) ++i;
        if (!next_is(':')) return at;
        ++i;
        const std::size_t name = i;
        while (i < text.size() && i - name < 32 && is_name_char(text[i])) ++i;
        if (i == name || !next_is(':')) return at;
        ++i;
        if (!digits()) return at;
    }
    return next_is('>') ? i + 1 : at;
}

// What ends a link for the page: its white space (that of JavaScript's `\s`) and angle brackets.
bool ends_link(char32_t c) {
    return c == U'<' || c == U'>' || c == 0xFEFF ||
           (protocol::text::is_white_space(c) && c != 0x85);
}

// Where a cut at `cut` goes so that it falls before, never inside, a token the page draws as
// one piece: a mention, a custom emoji, or a link, which runs from "http://" or "https://" up to
// the next white space or angle bracket.
std::size_t cut_outside_tokens(std::string_view text, std::size_t cut) {
    // Tokens hold no '<' but the one they start with, so only the last one before the cut can
    // start a token across it.
    const std::size_t angle = text.rfind('<', cut - 1);
    if (angle != std::string_view::npos && angle_token_end(text, angle) > cut) return angle;

    if (ends_link(protocol::text::decode(text, cut).code_point)) return cut;
    // The run of link characters that goes on across the cut, and the first link in it.
    std::size_t run = 0;
    for (std::size_t i = 0; i < cut;) {
        const auto [c, length] = protocol::text::decode(text, i);
        i += length;
        if (ends_link(c)) run = i;
    }
    for (std::size_t at = run; at < cut; ++at) {
        const std::string_view from = text.substr(at);
        if (from.starts_with("http://") || from.starts_with("https://")) return at;
    }
    return cut;
}

}  // namespace

void hold_to_bound(protocol::model::Message& message) {
    message.full_length.reset();
    std::string& text = message.content;
    // A character is at least one byte: a text within the bound in bytes is within it.
    if (text.size() <= kMessageMaxChars) return;
    // The cut falls on the byte that starts the first character past the bound, so never
    // inside a character's bytes.
    std::size_t chars = 0;
    std::size_t cut = 0;
    for (; cut < text.size(); ++cut) {
        if (protocol::text::is_continuation(text[cut])) continue;
        if (chars == kMessageMaxChars) break;
        ++chars;
    }
    if (cut == text.size()) return;  // multi-byte characters, but no more than the bound
    const std::size_t full = chars + server_core::message_length(std::string_view(text).substr(cut));
    text.resize(cut_outside_tokens(text, cut));
    // The cut text is all that is kept of it: the rest of its buffer goes back.
    text.shrink_to_fit();
    message.full_length = static_cast<std::uint32_t>(
        std::min<std::size_t>(full, std::numeric_limits<std::uint32_t>::max()));
}

void hold_to_bound(protocol::gateway::event::Event& event) {
    using protocol::gateway::event::Kind;
    if (auto* created = event.get_if<Kind::MessageCreate>()) hold_to_bound(*created);
    if (auto* updated = event.get_if<Kind::MessageUpdate>()) hold_to_bound(*updated);
}

}  // namespace client_core::received
