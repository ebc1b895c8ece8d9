// Viewer windows in memory for tests: what was built, the calls made on them and the state
// the queries report.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "viewer_window.hpp"

namespace kestro_desktop::viewer::testing {

class FakeLayer : public WindowLayer {
  public:
    std::mutex mutex;
    // Signalled by add() after every recorded call, which is what wait_for_call() sleeps on.
    std::condition_variable changed;
    std::vector<WindowSpec> built;
    std::vector<std::string> calls;
    std::map<Handle, std::function<void(const WindowEvent&)>> handlers;
    std::optional<bool> focused = false;
    std::optional<bool> fullscreen = false;
    std::optional<std::string> build_error;

    // The handle is the number of windows built so far, so the first window is 1 and the second 2.
    // With build_error set it returns before the spec is stored, and `built` counts only windows
    // that exist.
    std::expected<Handle, std::string> build(const WindowSpec& spec) override {
        std::lock_guard lock(mutex);
        if (build_error) return std::unexpected(*build_error);
        built.push_back(spec);
        return built.size();
    }
    // Differs on purpose from the 1280x720 that the window spec asks for, so a test can tell which
    // of the two sizes the drawing was given.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(Handle) override {
        return std::pair{2560U, 1440U};
    }
    void on_event(Handle window, std::function<void(const WindowEvent&)> handler) override {
        std::lock_guard lock(mutex);
        handlers[window] = std::move(handler);
    }
    void unminimize(Handle w) override { add("unminimize " + std::to_string(w)); }
    void focus(Handle w) override { add("focus " + std::to_string(w)); }
    std::optional<bool> is_focused(Handle) override { return focused; }
    std::optional<bool> is_fullscreen(Handle) override { return fullscreen; }
    void set_fullscreen(Handle, bool on) override {
        add(on ? "fullscreen on" : "fullscreen off");
        fullscreen = on;
    }
    void destroy(Handle w) override { add("destroy " + std::to_string(w)); }

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
    // The list is searched before the first sleep, so a call made earlier is found at once. Gives
    // false after 5 s without a match.
    bool wait_for_call(const std::string& call) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        });
    }
    // The handler is copied under the lock and run without it: a handler that calls back into the
    // layer would otherwise lock the same mutex twice. A window with no handler makes at() throw.
    void send(Handle window, WindowEvent event) {
        std::function<void(const WindowEvent&)> handler;
        {
            std::lock_guard lock(mutex);
            handler = handlers.at(window);
        }
        handler(event);
    }
};

}  // namespace kestro_desktop::viewer::testing
