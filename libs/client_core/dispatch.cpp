// Placeholder definitions; the dispatch work replaces them.
#include "client_core/client.hpp"

namespace client_core {

namespace asio = boost::asio;

void Inner::on_dispatch(std::uint64_t, protocol::gateway::event::Event) {}
void Inner::on_voice_state(const protocol::model::voice::VoiceState&) {}
asio::awaitable<void> Inner::catch_up(std::shared_ptr<Inner>, std::uint64_t) { co_return; }

}  // namespace client_core
