// Test doubles for the core's persistence: a `Storage` held in memory and a `Keychain` held in
// a map, each able to fail on demand. Header-only, for the core's and the shell's tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client_core/storage.hpp"

namespace client_core::testing {

// Stands in for the session, preferences and secret stores so that tests can run without a disk or
// a system keychain. Code under test works through the overridden calls, while the test seeds
// state, switches failures on or off and inspects what arrived through the extra methods. Each
// object guards its data, failure texts and counters with its own mutex, so a test thread may look
// in while other threads use it. A refused call returns before it touches the stored data, and the
// inspecting methods ignore the failure switches.
class MemoryStorage final : public Storage {
  public:
    MemoryStorage() = default;
    // Seeded preferences show up in saved_preferences() at once, but they do not count as a save:
    // preference_saves() is still 0.
    explicit MemoryStorage(Preferences preferences) : preferences_(std::move(preferences)) {}

    std::expected<std::optional<StoredSession>, ClientError> load_session() override {
        std::lock_guard lock(mutex_);
        if (fail_loads_) return std::unexpected(ClientError::storage(*fail_loads_));
        // Having no session is a success that holds an empty optional; the error side is kept for
        // a switched-on failure.
        return session_;
    }
    std::expected<void, ClientError> save_session(const StoredSession& session) override {
        std::lock_guard lock(mutex_);
        if (fail_saves_) return std::unexpected(ClientError::storage(*fail_saves_));
        session_ = session;
        return {};
    }
    std::expected<void, ClientError> clear_session() override {
        std::lock_guard lock(mutex_);
        // Clearing shares the switch with saving, so a test that makes saves fail also keeps the
        // old session in place here.
        if (fail_saves_) return std::unexpected(ClientError::storage(*fail_saves_));
        session_.reset();
        return {};
    }
    std::expected<Preferences, ClientError> load_preferences() override {
        std::lock_guard lock(mutex_);
        if (fail_loads_) return std::unexpected(ClientError::storage(*fail_loads_));
        // With nothing stored the caller gets default preferences, whereas saved_preferences()
        // returns none and so tells "never saved" from "saved the defaults".
        return preferences_.value_or(Preferences{});
    }
    std::expected<void, ClientError> save_preferences(const Preferences& preferences) override {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, so refused attempts are included: one refused save
        // followed by one good one gives 2.
        ++preference_saves_;
        if (fail_saves_) return std::unexpected(ClientError::storage(*fail_saves_));
        preferences_ = preferences;
        return {};
    }

    // Every later load (or save and clear) fails with this text; none restores success.
    void fail_loads(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        fail_loads_ = std::move(text);
    }
    void fail_saves(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        fail_saves_ = std::move(text);
    }

    std::optional<StoredSession> session() const {
        std::lock_guard lock(mutex_);
        return session_;
    }
    std::optional<Preferences> saved_preferences() const {
        std::lock_guard lock(mutex_);
        return preferences_;
    }
    int preference_saves() const {
        std::lock_guard lock(mutex_);
        return preference_saves_;
    }

  private:
    // Mutable because the const inspectors have to lock it too.
    mutable std::mutex mutex_;
    std::optional<StoredSession> session_;
    std::optional<Preferences> preferences_;
    std::optional<std::string> fail_loads_;
    std::optional<std::string> fail_saves_;
    int preference_saves_ = 0;
};

// Entries are keyed by the pair of service and account, so the same account under two services has
// two separate secrets. One failure text covers reading, writing and removing alike.
class MemoryKeychain final : public Keychain {
  public:
    using Key = std::pair<std::string, std::string>;

    std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                std::string_view account) override {
        std::lock_guard lock(mutex_);
        // Counts attempts, including those that fail or find nothing; a test can use it to see
        // whether a value was fetched again.
        ++reads_;
        if (fail_) return std::unexpected(*fail_);
        auto it = entries_.find(Key(service, account));
        // A missing entry is a successful read without a value, which callers must tell apart from
        // a keychain error.
        if (it == entries_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (fail_) return std::unexpected(*fail_);
        entries_[Key(service, account)] = std::string(secret);
        return {};
    }
    std::expected<void, std::string> remove(std::string_view service,
                                            std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (fail_) return std::unexpected(*fail_);
        // Erasing an absent key does nothing, so removing twice succeeds both times.
        entries_.erase(Key(service, account));
        return {};
    }

    // Every later call fails with this text until reset with none.
    void fail(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        fail_ = std::move(text);
    }
    // Looks straight into the map: it works while fail() is in force and leaves reads() unchanged.
    std::optional<std::string> entry(const std::string& service, const std::string& account) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(Key(service, account));
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<Key, std::string> entries_;
    std::optional<std::string> fail_;
    int reads_ = 0;
};

}  // namespace client_core::testing
