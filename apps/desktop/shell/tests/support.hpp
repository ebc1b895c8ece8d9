// Shared pieces of the shell's tests: a fake desktop and a tray that record what the shell
// asked of them, and a runtime-backed App around them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.hpp"
#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "desktop.hpp"
#include "event_bus.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace kestro_desktop::testing {

class FakeDesktop final : public Desktop {
  public:
    void focus_main_window() override { record("focus"); }
    void hide_main_window() override { record("hide"); }
    void set_fullscreen(bool enabled) override {
        record(enabled ? "fullscreen on" : "fullscreen off");
    }
    void request_attention() override { record("attention"); }
    void notify(const std::string& title, const std::string& body) override {
        record("notify " + title + "|" + body);
    }
    bool open_uri(const std::string& uri, std::string&) override {
        record("open " + uri);
        return true;
    }
    std::optional<std::string> download_folder() override {
        std::lock_guard lock(mutex);
        return downloads;
    }
    bool open_file(const std::string& path, std::string&) override {
        record("open file " + path);
        return true;
    }
    bool reveal_file(const std::string& path, std::string&) override {
        record("reveal file " + path);
        return true;
    }
    bool emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        if (bus) {
            if (published) published(payload);
            return bus->publish(event, std::move(payload));
        }
        emitted.emplace_back(std::string(event), std::move(payload));
        return true;
    }
    void resync_pages() override {
        record("resync");
        std::lock_guard lock(mutex);
        if (bus) bus->resync_all();
    }
    std::optional<InnerSize> main_inner_size() override { return std::nullopt; }
    void exit(int status) override {
        exits.fetch_add(1);
        exit_status.store(status);
    }

    std::vector<std::string> actions_seen() {
        std::lock_guard lock(mutex);
        return actions;
    }
    std::vector<std::pair<std::string, std::string>> emitted_seen() {
        std::lock_guard lock(mutex);
        return emitted;
    }

    // Events go onto a real bus from now on, as the GTK shell's do, and are not recorded;
    // `seen` is shown each payload as it goes on.
    void attach(EventBus& events, std::function<void(const std::string&)> seen = {}) {
        std::lock_guard lock(mutex);
        bus = &events;
        published = std::move(seen);
    }

    void set_download_folder(std::optional<std::string> folder) {
        std::lock_guard lock(mutex);
        downloads = std::move(folder);
    }

    std::atomic<int> exits{0};
    std::atomic<int> exit_status{-1};

  private:
    std::optional<std::string> downloads;
    EventBus* bus = nullptr;
    std::function<void(const std::string&)> published;
    void record(std::string what) {
        std::lock_guard lock(mutex);
        actions.push_back(std::move(what));
    }
    std::mutex mutex;
    std::vector<std::string> actions;
    std::vector<std::pair<std::string, std::string>> emitted;
};

// A tray that records the check marks the program sets.
class RecordingTray final : public Tray {
  public:
    void set_checks(bool mute, bool deafen) override {
        std::lock_guard lock(mutex);
        checks.push_back({mute, deafen});
    }
    std::vector<tray::Checks> seen() {
        std::lock_guard lock(mutex);
        return checks;
    }

  private:
    std::mutex mutex;
    std::vector<tray::Checks> checks;
};

struct Harness {
    FakeDesktop desktop;
    ManagedState state;
    std::atomic<bool> exiting{false};
    std::shared_ptr<client_core::Runtime> runtime = client_core::Runtime::start(2, 1);
    App app{desktop, runtime->executor(), state, exiting};
    // No task may outlive what it refers to.
    ~Harness() { runtime->stop(); }
};

// Polls a condition for up to a limit.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace kestro_desktop::testing
