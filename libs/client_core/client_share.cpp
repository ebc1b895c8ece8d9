// The `Client` handle's screen-share operations, each reaching the share control.
#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/runtime.hpp"
#include "client_core/share_control.hpp"

namespace client_core {

namespace asio = boost::asio;

std::vector<share::ShareSource> Client::list_share_sources() const {
    return share::list_sources();
}

asio::awaitable<std::optional<std::string>> Client::share_preview(share::ShareSourceKind kind,
                                                                  std::string source_id) const {
    auto work = [window = kind == share::ShareSourceKind::Window, id = std::move(source_id)] {
        return share::preview(window, id);
    };
    co_return co_await inner_->runtime->on_blocking(std::move(work));
}

asio::awaitable<std::expected<share::ShareSize, ClientError>> Client::start_screen_share(
    share::StartShare request) const {
    return share::start_screen_share(inner_, std::move(request));
}

asio::awaitable<void> Client::stop_screen_share() const {
    return share::stop_screen_share(inner_);
}

}  // namespace client_core
