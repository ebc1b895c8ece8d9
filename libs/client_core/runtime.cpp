#include "client_core/runtime.hpp"

namespace client_core {

namespace asio = boost::asio;

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_work_(asio::make_work_guard(io_)), blocking_work_(asio::make_work_guard(blocking_)) {
    for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
    for (unsigned i = 0; i < blocking_threads; ++i)
        threads_.emplace_back([this] { blocking_.run(); });
}

std::shared_ptr<Runtime> Runtime::start(unsigned io_threads, unsigned blocking_threads) {
    return std::shared_ptr<Runtime>(new Runtime(io_threads, blocking_threads), [](Runtime* rt) {
        // A thread of the runtime cannot join itself.
        if (rt->on_own_thread()) {
            std::thread([rt] { delete rt; }).detach();
        } else {
            delete rt;
        }
    });
}

Runtime::~Runtime() {
    stop();
}

bool Runtime::on_own_thread() const {
    for (const auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
}

void Runtime::stop() {
    std::call_once(stopped_, [this] {
        io_work_.reset();
        blocking_work_.reset();
        io_.stop();
        blocking_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        // A blocking call's completion owns the coroutine waiting for it on the io pool, whose
        // frame is released through the io pool: the blocking pool goes first.
        blocking_.drop_pending();
        io_.drop_pending();
    });
}

}  // namespace client_core
