/*
 * Keeps one entry per user behind a single mutex: a callback that closes the viewer and,
 * optionally, the window itself. The closing methods move callbacks out and drop their entries
 * under the lock, then run the callbacks after releasing it. bring_forward and focused call the
 * window while still holding the lock, so a window's own bring_forward and has_focus must not call
 * back into the registry.
 */
#include "viewers.hpp"

#include <algorithm>
#include <vector>

namespace kestro_desktop {

void Viewers::add(protocol::Snowflake user, Close close, std::shared_ptr<ViewerWindow> window) {
    std::lock_guard lock(mutex_);
    // Adding a user who already has an entry replaces it, and the earlier close callback is not
    // run.
    windows_[user] = Entry{std::move(close), std::move(window)};
}

void Viewers::close(protocol::Snowflake user) {
    Close close;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(user);
        if (it == windows_.end()) return;
        close = std::move(it->second.close);
        // The entry goes before its callback runs, so a second close for this user finds nothing
        // to run.
        windows_.erase(it);
    }
    // Outside the lock: closing may call back into the registry.
    if (close) close();
}

void Viewers::close_all() {
    std::vector<Close> closes;
    {
        std::lock_guard lock(mutex_);
        for (auto& [user, entry] : windows_) closes.push_back(std::move(entry.close));
        windows_.clear();
    }
    for (auto& close : closes)
        if (close) close();
}

void Viewers::close_all_but(const std::vector<protocol::Snowflake>& kept) {
    std::vector<Close> closes;
    {
        std::lock_guard lock(mutex_);
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (std::ranges::find(kept, it->first) != kept.end()) {
                ++it;
                continue;
            }
            closes.push_back(std::move(it->second.close));
            it = windows_.erase(it);
        }
    }
    for (auto& close : closes)
        if (close) close();
}

std::size_t Viewers::open_count() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

bool Viewers::bring_forward(protocol::Snowflake user) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(user);
    if (it == windows_.end()) return false;
    if (it->second.window) it->second.window->bring_forward();
    return true;
}

std::shared_ptr<ViewerWindow> Viewers::focused() const {
    std::lock_guard lock(mutex_);
    for (const auto& [user, entry] : windows_)
        if (entry.window && entry.window->has_focus()) return entry.window;
    return nullptr;
}

}  // namespace kestro_desktop
