// A voice control that records every push-to-talk state it is handed, with the instant it
// arrived, and refuses all other voice work. Header-only, for
// the core's and the shell's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/voice_holder.hpp"

namespace client_core::testing {

class PushToTalkRecorder final : public VoiceControl {
  public:
    using Clock = std::chrono::steady_clock;
    struct Report {
        bool pressed;
        Clock::time_point at;
    };

    static ClientError error() { return ClientError::voice("not available in this recorder"); }

    boost::asio::awaitable<std::expected<void, ClientError>> join(Snowflake) override {
        co_return std::unexpected(error());
    }
    boost::asio::awaitable<void> leave() override { co_return; }
    std::expected<void, ClientError> push_flags(Snowflake, bool, bool) override {
        return std::unexpected(error());
    }
    std::expected<void, ClientError> push_watching() override { return std::unexpected(error()); }
    void release() override {}

    void set_push_to_talk(bool pressed) override {
        const auto at = Clock::now();
        {
            std::lock_guard lock(mutex_);
            reports_.push_back({pressed, at});
        }
        arrived_.notify_all();
    }

    std::vector<bool> states() const {
        std::lock_guard lock(mutex_);
        std::vector<bool> out;
        for (const auto& r : reports_) out.push_back(r.pressed);
        return out;
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    // Waits until `count` reports have arrived; false when the limit passed first.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Report> reports_;
};

}  // namespace client_core::testing
