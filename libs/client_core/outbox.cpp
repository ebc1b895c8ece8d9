// Placeholder definitions; the outbox work replaces them.
#include "client_core/client.hpp"
#include "client_core/outbox.hpp"

namespace client_core {

namespace asio = boost::asio;

void Outbox::push(Pending entry) { queue_.push_back(std::move(entry)); }
std::vector<Pending> Outbox::take_due(Clock::time_point) { return {}; }
std::optional<Clock::time_point> Outbox::next_due() const { return std::nullopt; }
std::optional<Pending> Outbox::acknowledge(std::string_view) { return std::nullopt; }
void Outbox::retry_later(std::string_view, Clock::time_point, std::optional<Duration>) {}
std::optional<Pending> Outbox::fail(std::string_view) { return std::nullopt; }
bool Outbox::retry_failed(std::string_view, Clock::time_point) { return false; }
bool Outbox::discard_failed(std::string_view) { return false; }
void Outbox::make_due(Clock::time_point) {}
std::vector<Pending> Outbox::drain() {
    failed_.clear();
    std::vector<Pending> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
}

asio::awaitable<void> Inner::outbox_worker(std::shared_ptr<Inner>, std::uint64_t,
                                           std::shared_ptr<WatchFlag>) {
    co_return;
}
asio::awaitable<void> Inner::deliver(std::uint64_t, Pending) { co_return; }
void Inner::settle_outbox(const protocol::model::message::Message&) {}

}  // namespace client_core
