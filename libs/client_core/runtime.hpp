// The core's executors: one io_context run by a small pool of threads, which carries every task
// of the core, and a blocking pool (an io_context of its own) for storage, keychain and other
// calls that may block. Both outlive every task they run: stopping them destroys what they still
// hold, since tasks hold the core (and through it this runtime) and would otherwise keep both
// alive for good.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/offload.hpp"

namespace client_core {

class Runtime {
  public:
    // A runtime whose last reference may go anywhere: released on one of its own threads, it is
    // stopped and destroyed from a thread of its own instead.
    static std::shared_ptr<Runtime> start(unsigned io_threads = 2, unsigned blocking_threads = 2);

    explicit Runtime(unsigned io_threads = 2, unsigned blocking_threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }
    // True on any thread of this runtime, which must not stop it.
    bool on_own_thread() const;

    // Stops both pools, joins their threads, then destroys every handler and suspended
    // coroutine still queued, without running them; safe to call more than once, never from one
    // of their threads. The caller holds this runtime: a dropped task may have held the last
    // reference to the core. Work handed over after that is never run.
    void stop();

    // Runs `f` on the blocking pool and resumes the caller on its own executor (see
    // `platform::on_executor`).
    template <class F>
    auto on_blocking(F f) -> boost::asio::awaitable<decltype(f())> {
        return platform::on_executor(blocking(), std::move(f));
    }

  private:
    // An io_context whose queued work can be destroyed before the context itself goes.
    class Pool : public boost::asio::io_context {
      public:
        void drop_pending() { shutdown(); }
    };

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    Pool io_;
    Pool blocking_;
    WorkGuard io_work_;
    WorkGuard blocking_work_;
    std::vector<std::thread> threads_;
    std::once_flag stopped_;
};

}  // namespace client_core
