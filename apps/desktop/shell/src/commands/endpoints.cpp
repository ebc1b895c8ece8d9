#include "commands/endpoints.hpp"

namespace kestro_desktop::commands::endpoints {

std::optional<client_core::Client> client(Invocation& in) {
    auto core = in.app().state.get<Core>();
    if (!core) return std::nullopt;
    return core->client();
}

CommandError no_client() {
    // Without a core there is no session to act on.
    return client_core::ClientError(client_core::ClientError::NotSignedIn{});
}

}  // namespace kestro_desktop::commands::endpoints
