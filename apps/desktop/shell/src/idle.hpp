// The idle watcher: every 5 s it reads the time since the last keyboard or mouse input of the
// whole X display (XScreenSaver) and tells the client core whether the user is idle (600 s or
// more without input). The core acts only on changes.
//
// Threading: one thread, "kestro-idle", owned by the `Watcher`; its destructor stops and joins
// it. The source is used only by that thread once the watcher runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client_core/client.hpp"

namespace kestro_desktop::idle {

inline constexpr std::chrono::seconds kIdleAfter{600};
inline constexpr std::chrono::seconds kPeriod{5};

// The report for one reading: idle once its whole seconds reach 600; none for a reading that
// is negative or not finite, which is skipped.
std::optional<bool> is_idle(double seconds_since_input);

// Where the seconds since the last input come from.
class Source {
  public:
    virtual ~Source() = default;
    // None when the reading failed.
    virtual std::optional<double> seconds_since_input() = 0;
};

// XScreenSaver on a connection of its own to the display; none, with the reason, without a
// display or without the extension.
std::unique_ptr<Source> screensaver_source(std::string& reason);

class Watcher {
  public:
    // Starts the thread at once; the first reading is taken right away.
    Watcher(client_core::Client client, std::unique_ptr<Source> source,
            std::chrono::milliseconds period = kPeriod);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

  private:
    void run();

    client_core::Client client_;
    std::unique_ptr<Source> source_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable stop_requested_;
    bool stopping_ = false;  // under mutex_
    std::thread thread_;
};

// The watcher on XScreenSaver. When it cannot start, a warning "idle monitor unavailable: {}"
// is logged and the program runs without idle reports (none).
std::shared_ptr<Watcher> start(client_core::Client client);

}  // namespace kestro_desktop::idle
