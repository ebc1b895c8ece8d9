// The state the shell holds for the whole run, looked up by its type (Client, Viewers, Tray,
// Inline, Input, Updates). Objects are added once, during start-up and the setup step, and
// never removed; lookups may come from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace kestro_desktop {

class ManagedState {
  public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        items_.emplace(std::type_index(typeid(T)), std::move(value));
    }

    // The held object, or null when the shell holds none of that type (yet).
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::type_index(typeid(T)));
        return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace kestro_desktop
