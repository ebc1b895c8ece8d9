// The async runtime of the shell: one io_context run by a small pool of threads. Command
// bodies, the event forwarder and the quit task run on it; nothing here touches GTK.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestro_desktop {

class Runtime {
  public:
    explicit Runtime(unsigned threads = 2);
    ~Runtime();  // stops the context and joins the threads
    // Stops the context and joins the threads; tasks not finished are dropped. Idempotent.
    void stop();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace kestro_desktop
