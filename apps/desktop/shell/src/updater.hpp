// The updater's shared state as the quit path sees it: whether a downloaded, verified release
// waits to be installed. Checking, downloading and installing come with the updater itself.
#pragma once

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
        if (install) co_await install();
    }

  private:
    mutable std::mutex mutex_;
    Install pending_;
};

}  // namespace kestro_desktop
