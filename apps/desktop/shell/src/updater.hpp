// The updater's shared state as the quit path sees it: whether a downloaded, verified release
// waits to be installed. Checking, downloading and installing come with the updater itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kestro_desktop {

class Updates {
  public:
    using Install = std::function<boost::asio::awaitable<void>()>;

    // True when a release is pending; read under the pending-release lock.
    bool has_pending() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(pending_);
    }
    void set_pending(Install install) {
        std::lock_guard lock(mutex_);
        pending_ = std::move(install);
    }
    // Installs the pending release without restarting; returns whether or not it succeeded.
    boost::asio::awaitable<void> install_pending() {
        Install install;
        {
            std::lock_guard lock(mutex_);
            install = pending_;
        }
        if (!install) co_return;
        installing_.fetch_add(1);
        struct Done {
            std::atomic<int>& count;
            ~Done() { count.fetch_sub(1); }
        } done{installing_};
        co_await install();
    }

    // While an installation runs, an exit request waits for it: the executable is being replaced.
    bool installing() const { return installing_.load() > 0; }

  private:
    mutable std::mutex mutex_;
    Install pending_;
    std::atomic<int> installing_{0};
};

}  // namespace kestro_desktop
