/*
 * Runs one stream view at a time on a thread of its own. A call to show hides the old view, makes
 * the page see-through and starts the thread, which opens a target from the host and then loops:
 * take over a new size or viewport, drain frames into the pacer, draw the picked one. The thread
 * shares only atomics, the frame slot and the host with the object that started it, so it never
 * takes the mutex. A stop flag made anew for each view ends the loop, and hide sets it before
 * joining.
 */
#include "inline_view.hpp"

#include <system_error>
#include <utility>

#include "logging.hpp"
#include "media_engine/video/pacing.hpp"
#include "thread_name.hpp"
#include "viewer_loop.hpp"

namespace kestro_desktop {

namespace {

using media_engine::video::Clock;
using media_engine::video::PixelRect;

// Shared ownership of what the thread reads; it holds no pointer to the Inline object.
struct LoopShared {
    std::shared_ptr<InlineHost> host;
    std::shared_ptr<media_engine::video::FrameSlot> frames;
    std::shared_ptr<const std::atomic<std::uint64_t>> size;
    std::shared_ptr<const std::atomic<std::uint64_t>> viewport;
    std::shared_ptr<const std::atomic<bool>> stop;
    protocol::Snowflake user;
};

void render_loop(InlineTarget& target, const LoopShared& s, std::uint64_t first_size) {
    const auto log = logging::logger("kestro_desktop::inline");
    media_engine::video::Pacer pacer;
    std::uint32_t failures = 0;
    std::uint64_t last_size = first_size;
    // The viewport set on the target; zero-sized while none is (a usable one never is). Not an
    // optional: g++ 12 at -O2 takes the optional's value for uninitialized in the comparison.
    PixelRect applied;
    // The flag is looked at once per pass, so a join in hide lasts until the current pass, with
    // its wait for frames, is over.
    while (!s.stop->load()) {
        bool changed = false;
        if (const std::uint64_t now_size = s.size->load(); now_size != last_size) {
            last_size = now_size;
            // For 1280 by 720 the shift leaves 1280 and the cast keeps the low half, 720.
            target.resize(static_cast<std::uint32_t>(now_size >> 32),
                          static_cast<std::uint32_t>(now_size));
            changed = true;
        }
        // One load gives all four numbers, so a rectangle never mixes two reports.
        const InlineRectU16 v = unpack_viewport(s.viewport->load());
        const bool usable = v.width != 0 && v.height != 0;
        if (usable) {
            const PixelRect rect{v.x, v.y, v.width, v.height};
            if (applied != rect) {
                target.set_viewport(rect);
                applied = rect;
                changed = true;
            }
        } else if (applied.width != 0) {
            // Zeroing the remembered rectangle makes the same viewport count as new when it comes
            // back.
            target.set_viewport(std::nullopt);
            applied = {};
            changed = true;
        }

        // This wait also keeps the loop from spinning while nothing arrives.
        for (auto& frame : s.frames->wait_drain(viewer::frame_wait(pacer)))
            pacer.push(std::move(frame));
        auto picked = pacer.pick(Clock::now(), viewer::kFrameSlack);

        // Without a usable viewport frames are only consumed.
        if (usable && (picked || changed)) {
            // With no frame due, a resize or a moved viewport still redraws the last picture, by
            // passing null. The failure count is never reset while the view runs.
            auto drawn = target.render(picked ? std::move(picked->buffer) : nullptr);
            if (!drawn && viewer::logs_failure(++failures))
                log->warn("inline view: render failed ({}x): {}", failures, drawn.error().text());
        }
    }
}

void run(const LoopShared& s) {
    // Read once for both the target and the loop, so a resize while the target opens is noticed on
    // the first pass.
    const std::uint64_t size = s.size->load();
    auto opened = s.host->open_target(static_cast<std::uint32_t>(size >> 32),
                                      static_cast<std::uint32_t>(size), *s.stop);
    if (!opened) {
        logging::logger("kestro_desktop::inline")
            ->error("inline view: renderer failed: {}", opened.error().text());
        s.host->report_failed(s.user);
        return;
    }
    if (!*opened) return;  // told to stop while waiting: quietly
    render_loop(**opened, s, size);
}

}  // namespace

// Joins the render thread, since destroying a std::thread that is still joinable ends the program.
Inline::~Inline() {
    hide();
}

void Inline::set_host(std::shared_ptr<InlineHost> host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

std::optional<protocol::Snowflake> Inline::current_user() const {
    std::lock_guard lock(mutex_);
    if (!active_) return std::nullopt;
    return active_->user;
}

std::expected<void, CommandError> Inline::show(
    protocol::Snowflake user, std::shared_ptr<media_engine::video::FrameSlot> frames) {
    std::shared_ptr<InlineHost> host;
    {
        std::lock_guard lock(mutex_);
        if (active_ && active_->user == user) return {};
        // Copied so that the host is called without the lock held.
        host = host_;
    }
    // Runs before the checks below, so a show that fails still leaves the former view hidden. It
    // also clears the viewport when a view was active, so the new one needs its own report.
    hide();
    if (!frames) return std::unexpected(CommandError::viewer("the stream is not being watched"));
    if (!host || !host->has_main_window())
        return std::unexpected(CommandError::viewer("no main window"));
    host->set_page_transparent(true);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    LoopShared shared{host, std::move(frames), size_, viewport_, stop, user};
    std::thread thread;
    try {
        thread = std::thread([shared = std::move(shared)] {
            name_this_thread("kestro-inline-view");
            run(shared);
        });
    } catch (const std::system_error& e) {
        // Nothing is shown, so the page is made opaque again at once.
        host->set_page_transparent(false);
        return std::unexpected(CommandError::viewer("inline view thread: " + e.code().message()));
    }
    std::optional<Active> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(active_, Active{user, std::move(stop), std::move(thread)});
    }
    // A show that raced this one: its view ends like a hidden one.
    if (previous) {
        // Not done through hide, which would clear the viewport and make the page opaque under the
        // new view.
        previous->stop->store(true);
        if (previous->thread.joinable()) previous->thread.join();
    }
    logging::logger("kestro_desktop::inline")->info("inline view: showing {}", user);
    return {};
}

void Inline::hide() {
    std::optional<Active> active;
    std::shared_ptr<InlineHost> host;
    {
        std::lock_guard lock(mutex_);
        if (!active_) return;
        // Taken out under the lock, so of two hides at once only one gets the thread to join.
        active = std::exchange(active_, std::nullopt);
        host = host_;
    }
    active->stop->store(true);
    if (active->thread.joinable()) active->thread.join();
    viewport_->store(0);
    if (host && host->has_main_window()) host->set_page_transparent(false);
    logging::logger("kestro_desktop::inline")->info("inline view: hidden");
}

}  // namespace kestro_desktop
