// The screen-share operations of the `Client` handle and their asynchronous calls, each
// reaching the share control.
#include <exception>
#include <string>
#include <vector>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/runtime.hpp"
#include "client_core/share_control.hpp"
#include "client_core/voice_calls.hpp"

namespace client_core {

namespace asio = boost::asio;

std::vector<share::ShareSource> Client::list_share_sources() const {
    return share::list_sources();
}

namespace calls {

// The coroutine starts when it is awaited, so client must still exist at that point.
asio::awaitable<std::expected<std::vector<share::ShareSource>, ClientError>> list_share_sources(
    const Client& client) {
    // Captures a copy of the handle, which keeps the core alive while the listing runs on the
    // blocking pool.
    auto listing = [client] { return client.list_share_sources(); };
    std::string failure;
    try {
        co_return co_await inner_of(client)->runtime->on_blocking(std::move(listing));
    } catch (const std::exception& e) {
        // The text is copied because the exception may be gone once the handler ends.
        failure = e.what();
    } catch (...) {
        failure = "the listing task failed";
    }
    // Reached only after an exception, whose text becomes a protocol error: callers see failures
    // of the listing in the expected value.
    co_return std::unexpected(ClientError::protocol(std::move(failure)));
}

asio::awaitable<std::optional<std::string>> share_preview(const Client& client,
                                                          share::ShareSourceKind kind,
                                                          std::string source_id) {
    // The work takes the source id and a bool, true for a window and false for any other kind, so
    // it does not touch the handle on the pool. Unlike in list_share_sources, exceptions are not
    // caught here.
    auto work = [window = kind == share::ShareSourceKind::Window, id = std::move(source_id)] {
        return share::preview(window, id);
    };
    co_return co_await inner_of(client)->runtime->on_blocking(std::move(work));
}

// Not a coroutine itself: the core is looked up at the call, and the share control's own awaitable
// is handed to the caller. stop_screen_share does the same.
asio::awaitable<std::expected<share::ShareSize, ClientError>> start_screen_share(
    const Client& client, share::StartShare request) {
    return share::start_screen_share(inner_of(client), std::move(request));
}

asio::awaitable<void> stop_screen_share(const Client& client) {
    return share::stop_screen_share(inner_of(client));
}

}  // namespace calls

}  // namespace client_core
