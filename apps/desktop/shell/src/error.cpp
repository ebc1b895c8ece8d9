/*
 * Reads the code and writes the JSON of whichever alternative a `CommandError` holds.
 */
#include "error.hpp"

namespace kestro_desktop {

std::uint32_t CommandError::code() const {
    if (const auto* c = client()) return c->code();
    return shell()->code;
}

}  // namespace kestro_desktop

void protocol::json::Codec<kestro_desktop::CommandError>::write(
    Writer& w, const kestro_desktop::CommandError& error) {
    if (const auto* c = error.client()) {
        Codec<client_core::ClientError>::write(w, *c);
        return;
    }
    // Not null here: the variant has just two alternatives and the other was ruled out.
    const auto* s = error.shell();
    Codec<client_core::ErrorInfo>::write(w, client_core::ErrorInfo{s->code, s->message});
}
