/*
 * Runs one shared `io_` on a fixed number of threads until `stop`, which the destructor also
 * calls.
 */
#include "runtime.hpp"

#include <pthread.h>

namespace kestro_desktop {

Runtime::Runtime(unsigned threads) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "kestro-runtime");
            io_.run();
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    // Handlers still queued are left unrun.
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace kestro_desktop
