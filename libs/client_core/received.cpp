#include "client_core/received.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "protocol/text.hpp"
#include "server_core/validate.hpp"

namespace client_core::received {

using server_core::kMessageMaxChars;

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
    text.resize(cut);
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
