/*
 * Connects the tap, the channel and the input thread, and turns matching raw events into
 * push-to-talk reports. The start function builds them in order: binding, channel, tap, thread.
 * The pressed state is shared by the input thread and callers of set_binding, and a report goes
 * out only when it changes.
 */
#include "input/input.hpp"

#include <system_error>
#include <utility>

#include "input/x11.hpp"
#include "logging.hpp"
#include "protocol/json/json.hpp"
#include "thread_name.hpp"

namespace kestro_desktop {

namespace {

constexpr std::string_view kTarget = "kestro_desktop::input";

}  // namespace

Input::Input(client_core::Client client, std::shared_ptr<Viewers> viewers)
    : client_(std::move(client)), viewers_(std::move(viewers)) {}

Input::~Input() {
    // The tap closes the channel when it stops; the input thread then ends by itself.
    tap_.reset();
    // Needed when no tap closes the channel, as the join below would otherwise wait forever.
    if (events_) events_->close();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Input> Input::start(client_core::Client client, std::shared_ptr<Viewers> viewers) {
    // Read before the client is moved into the new object.
    auto saved = client.get_ptt_binding();
    auto input = std::make_shared<Input>(std::move(client), std::move(viewers));
    input->set_binding(saved);

    input->events_ = std::make_shared<input::Channel<input::RawInput>>();
    input->tap_ = input::x11::Tap::install(input->events_);
    try {
        // The raw pointer stays valid because the destructor joins this thread; a shared_ptr here
        // would keep the object alive and the destructor from running.
        input->thread_ = std::thread([in = input.get(), events = input->events_] {
            name_this_thread("kestro-input");
            while (auto raw = events->receive()) in->on_raw(*raw);
        });
    } catch (const std::system_error&) {
        // Without the thread the hook stays silent; the page keeps its in-window keys.
    }
    return input;
}

void Input::set_binding(const std::optional<client_core::PttBinding>& binding) {
    std::optional<input::HookCode> code;
    if (binding) {
        // An unsupported key gives none, which then replaces the old binding below.
        code = input::keys::key_match(binding->code);
        if (!code) {
            logging::logger(kTarget)->warn("push-to-talk: no global hook support for key {}",
                                           protocol::json::to_json(binding->code));
        } else if (tap_ && !tap_->listening()) {
            tap_->wake();
        }
    }
    std::lock_guard lock(mutex_);
    binding_ = code;
    // The old control's release may no longer match the new binding, so the press is ended here.
    if (std::exchange(pressed_, false)) client_.set_push_to_talk(false);
}

void Input::on_raw(const input::RawInput& raw) {
    {
        std::lock_guard lock(mutex_);
        // The exchange comes last, so other keys leave the state alone. A repeated press swaps
        // true for true and reports nothing.
        if (binding_ && binding_->kind == raw.kind && binding_->code == raw.code &&
            std::exchange(pressed_, raw.pressed) != raw.pressed)
            client_.set_push_to_talk(raw.pressed);
    }
    // Also when the key is the push-to-talk key.
    if (raw.kind != input::HookKind::Key || !raw.pressed ||
        raw.shortcut == input::ViewerShortcut::None || !viewers_)
        return;
    // Reached after the lock is released, so window calls do not hold up set_binding.
    auto viewer = viewers_->focused();
    if (!viewer) return;
    if (raw.shortcut == input::ViewerShortcut::F11)
        viewer->toggle_fullscreen();
    else
        viewer->exit_fullscreen();
}

void Input::wake_tap() {
    if (tap_) tap_->wake();
}

bool Input::listening() const {
    return tap_ && tap_->listening();
}

}  // namespace kestro_desktop
