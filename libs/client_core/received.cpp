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

// What ends a link for the page wherever it stands: its white space (that of JavaScript's `\s`)
// and angle brackets.
bool ends_link(char32_t c) {
    return c == U'<' || c == U'>' || c == 0xFEFF ||
           (protocol::text::is_white_space(c) && c != 0x85);
}

// Where the link that starts at `at` ends for the page: at a character that ends every link, or
// where a closing parenthesis or bracket begins that the link did not open (as in "[a](https://…)"
// or "https://a](https://b"); balanced pairs, as in Wikipedia addresses, stay inside. The page's
// rule (markup.ts) then drops trailing punctuation, which only ends the link sooner.
std::size_t link_end(std::string_view text, std::size_t at) {
    std::size_t parens = 0;
    std::size_t brackets = 0;
    for (std::size_t i = at; i < text.size();) {
        const auto [c, length] = protocol::text::decode(text, i);
        if (ends_link(c)) return i;
        if (c == U'(') {
            ++parens;
        } else if (c == U'[') {
            ++brackets;
        } else if (c == U')') {
            if (parens == 0) return i;
            --parens;
        } else if (c == U']') {
            if (brackets == 0) return i;
            --brackets;
        }
        i += length;
    }
    return text.size();
}

bool starts_link(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

// Where a cut at `cut` goes so that it falls before, never inside, a token the page draws as
// one piece: a mention, a custom emoji, or a link (link_end).
std::size_t cut_outside_tokens(std::string_view text, std::size_t cut) {
    // Tokens hold no '<' but the one they start with, so only the last one before the cut can
    // start a token across it.
    const std::size_t angle = text.rfind('<', cut - 1);
    if (angle != std::string_view::npos && angle_token_end(text, angle) > cut) return angle;

    const auto [at_cut, at_cut_length] = protocol::text::decode(text, cut);
    if (ends_link(at_cut)) return cut;
    // The run of characters that goes on across the cut with nothing that ends every link; the
    // links in it follow one another, each ending where link_end says.
    std::size_t run = 0;
    for (std::size_t i = 0; i < cut;) {
        const auto [c, length] = protocol::text::decode(text, i);
        i += length;
        if (ends_link(c)) run = i;
    }
    // Read up to the character at the cut: a link still going on after it crosses the cut.
    const std::string_view upto = text.substr(0, cut + at_cut_length);
    for (std::size_t at = run; at < cut;) {
        if (!starts_link(text.substr(at))) {
            ++at;
            continue;
        }
        const std::size_t end = link_end(upto, at);
        if (end > cut) return at;
        at = end;
    }
    return cut;
}

bool only_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = protocol::text::decode(text, i);
        if (!protocol::text::is_white_space(c)) return false;
        i += length;
    }
    return true;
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
    const std::size_t full =
        chars + server_core::message_length(std::string_view(text).substr(cut));
    std::size_t kept = cut_outside_tokens(text, cut);
    // A token that the text opens with (one long link, a mention of endless digits) is cut
    // inside, at the bound: moved back to its start, the cut would leave nothing to show.
    if (only_white_space(std::string_view(text).substr(0, kept))) kept = cut;
    text.resize(kept);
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
