// The inline view's native part in memory for tests: the page's background, the failures told to
// the page, and a target that records what the render thread asked of it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inline_view.hpp"

namespace kestro_desktop::viewer::testing {

// The host and its targets share one record through a shared_ptr, so a test can still read the
// calls and the count after the target that made them is gone.
struct InlineRecord {
    std::mutex mutex;
    std::vector<std::string> calls;  // "viewport x,y wxh", "viewport none", "render frame|again"
    std::atomic<int> targets{0};     // targets alive

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test compares a fixed list while the render thread
    // goes on adding to the real one.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class RecordingTarget final : public InlineTarget {
  public:
    // Counted up here and down in the destructor, so a reading of 0 after a view was shown means
    // that its target was really destroyed.
    explicit RecordingTarget(std::shared_ptr<InlineRecord> r) : r_(std::move(r)) { ++r_->targets; }
    ~RecordingTarget() override { --r_->targets; }
    void resize(std::uint32_t w, std::uint32_t h) override {
        r_->add(fmt::format("size {}x{}", w, h));
    }
    void set_viewport(std::optional<media_engine::video::PixelRect> v) override {
        r_->add(v ? fmt::format("viewport {},{} {}x{}", v->x, v->y, v->width, v->height)
                  : std::string("viewport none"));
    }
    media_engine::Result<void> render(
        std::unique_ptr<media_engine::video::I420Buffer> frame) override {
        // A null frame asks for the last picture once more and is recorded as "render again".
        r_->add(frame ? "render frame" : "render again");
        return {};
    }

  private:
    std::shared_ptr<InlineRecord> r_;
};

class FakeInlineHost final : public InlineHost {
  public:
    std::shared_ptr<InlineRecord> record = std::make_shared<InlineRecord>();
    std::atomic<bool> main_window{true};
    std::atomic<bool> transparent{false};
    // open_target() reads this without the mutex and away from the caller of show(), so it has to
    // be in place beforehand.
    std::optional<std::string> open_error;  // set before show
    std::mutex mutex;
    std::vector<std::string> failed;

    bool has_main_window() override { return main_window; }
    void set_page_transparent(bool t) override { transparent = t; }
    media_engine::Result<std::unique_ptr<InlineTarget>> open_target(
        std::uint32_t, std::uint32_t, const std::atomic<bool>&) override {
        if (open_error) return std::unexpected(media_engine::Error::video(*open_error));
        return std::make_unique<RecordingTarget>(record);
    }
    void report_failed(protocol::Snowflake user) override {
        std::lock_guard lock(mutex);
        // Ids are kept as their decimal text: user 7 is recorded as "7".
        failed.push_back(fmt::format("{}", user));
    }
};

}  // namespace kestro_desktop::viewer::testing
