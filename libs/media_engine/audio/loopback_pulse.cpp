#include "media_engine/audio/loopback_pulse.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "media_engine/audio/pulse.hpp"
#include "media_engine/logger.hpp"

namespace media_engine::audio::loopback {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48'000;
// A stream that delivered nothing for this long is taken as silent and no longer holds up the
// mix; one that runs this far ahead of the others is mixed out regardless.
constexpr auto kQuiet = 50ms;
constexpr std::size_t kMaxAhead = 2 * kRate / 10;  // 100 ms of stereo values

auto log() {
    return logger("media_engine::audio::loopback");
}

std::string target_text(const LoopbackTarget& t) {
    return t.app_pid ? fmt::format("App {{ pid: {} }}", *t.app_pid) : "SystemExceptKestro";
}

std::optional<std::uint32_t> pid_of(const pa_proplist* props) {
    const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text) return std::nullopt;
    std::uint32_t pid = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [at, ec] = std::from_chars(text, end, pid);
    if (ec != std::errc() || at != end) return std::nullopt;
    return pid;
}

}  // namespace

class PulseCapture final : public StreamCapture {
  public:
    PulseCapture(std::shared_ptr<pulse::Connection> connection, LoopbackTarget target,
                 std::shared_ptr<Shared> shared, std::uint32_t own_pid)
        : connection_(std::move(connection)),
          loop_(connection_->loop_),
          context_(connection_->context_),
          target_(target),
          own_pid_(own_pid),
          shared_(std::move(shared)) {}

    ~PulseCapture() override {
        {
            pa_threaded_mainloop_lock(loop_);
            closing_ = true;
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            for (auto& [index, monitor] : monitors_) close(*monitor);
            monitors_.clear();
            pa_threaded_mainloop_unlock(loop_);
        }
        // Disconnecting cancels every request still out, so no callback comes after this.
        connection_.reset();
    }

    error::Result<void> start() {
        pa_threaded_mainloop_lock(loop_);
        pa_context_set_subscribe_callback(context_, &PulseCapture::on_event, this);
        bool listed = false;
        // The list's callback flags its end on the caller's variable through `listing_`.
        listing_ = &listed;
        pa_operation* sub =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (sub) pa_operation_unref(sub);
        pa_operation* op =
            pa_context_get_sink_input_info_list(context_, &PulseCapture::on_input, this);
        const bool sent = sub && op;
        if (op) pa_operation_unref(op);
        const auto until = Clock::now() + 5s;
        while (sent && !listed && Clock::now() < until &&
               pa_context_get_state(context_) == PA_CONTEXT_READY) {
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(1ms);
            pa_threaded_mainloop_lock(loop_);
        }
        listing_ = nullptr;
        const std::string error = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        if (!sent) return std::unexpected(error::Error::video("stream audio: " + error));
        if (!listed)
            return std::unexpected(
                error::Error::video("stream audio: the sound server does not answer"));
        log()->info("stream audio: PulseAudio {}", target_text(target_));
        return {};
    }

  private:
    // One target stream's own recording, with what it delivered that is not mixed out yet.
    struct Monitor {
        PulseCapture* owner = nullptr;
        std::uint32_t input = 0;
        std::uint32_t sink = 0;
        pa_stream* stream = nullptr;
        std::vector<float> pending;  // interleaved stereo
        Clock::time_point last{};
        bool failed = false;
    };
    // A request for a sink's monitor, on behalf of one input.
    struct SinkQuery {
        PulseCapture* owner;
        std::uint32_t input;
    };

    bool wanted(const pa_sink_input_info& info) const {
        auto pid = pid_of(info.proplist);
        // A child of Kestro's counts as Kestro's own.
        if (pid && descends_from(*pid, own_pid_)) pid = own_pid_;
        const SinkInput one{info.index, pid};
        return !select_inputs(std::span(&one, 1), target_, own_pid_).empty();
    }

    static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                         void* self) {
        auto* me = static_cast<PulseCapture*>(self);
        if (me->closing_) return;
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            me->drop(index);
            return;
        }
        // New, or changed (moved to another sink, new properties): look again.
        me->look_at(c, index);
    }

    void look_at(pa_context* c, std::uint32_t index) {
        if (pa_operation* op = pa_context_get_sink_input_info(c, index, &on_input, this))
            pa_operation_unref(op);
    }

    static void on_input(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
        auto* me = static_cast<PulseCapture*>(self);
        if (eol) {
            if (me->listing_) *me->listing_ = true;
            return;
        }
        if (me->closing_ || !info) return;
        if (!me->wanted(*info)) {
            me->drop(info->index);
            return;
        }
        if (auto it = me->monitors_.find(info->index); it != me->monitors_.end()) {
            if (!it->second->failed && it->second->sink == info->sink) return;
            me->drop(info->index);
        }
        auto* query = new SinkQuery{me, info->index};
        pa_operation* op = pa_context_get_sink_info_by_index(c, info->sink, &on_sink, query);
        if (op)
            pa_operation_unref(op);
        else
            delete query;
    }

    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* query = static_cast<SinkQuery*>(data);
        if (eol) {
            // The end of the answer (with or without a sink) is the last call.
            delete query;
            return;
        }
        if (!info || query->owner->closing_) return;
        query->owner->monitor(query->input, info->index, info->monitor_source);
    }

    void monitor(std::uint32_t input, std::uint32_t sink, std::uint32_t monitor_source) {
        if (monitors_.contains(input)) return;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        auto m = std::make_unique<Monitor>();
        m->owner = this;
        m->input = input;
        m->sink = sink;
        m->stream = pa_stream_new(context_, "Kestro stream audio", &spec, &map);
        if (!m->stream) return;
        pa_stream_set_read_callback(m->stream, &on_read, m.get());
        pa_stream_set_state_callback(m->stream, &on_state, m.get());
        // Only this one playback stream, not the whole sink.
        pa_stream_set_monitor_stream(m->stream, input);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        const std::string device = std::to_string(monitor_source);
        if (pa_stream_connect_record(m->stream, device.c_str(), &attr, flags) < 0) {
            log()->warn("stream audio: cannot record stream {}: {}", input,
                        pa_strerror(pa_context_errno(context_)));
            close(*m);
            return;
        }
        monitors_.emplace(input, std::move(m));
    }

    static void close(Monitor& m) {
        if (!m.stream) return;
        pa_stream_set_read_callback(m.stream, nullptr, nullptr);
        pa_stream_set_state_callback(m.stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m.stream))) pa_stream_disconnect(m.stream);
        pa_stream_unref(m.stream);
        m.stream = nullptr;
    }

    void drop(std::uint32_t input) {
        auto it = monitors_.find(input);
        if (it == monitors_.end()) return;
        close(*it->second);
        monitors_.erase(it);
        mix_out();
    }

    static void on_state(pa_stream* s, void* data) {
        auto* m = static_cast<Monitor*>(data);
        const auto state = pa_stream_get_state(s);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        // The server ends a stream's monitor when that stream moves: look again, which follows
        // it to its new sink (or lets it go). The monitor goes there, not inside its own call.
        m->failed = true;
        if (!m->owner->closing_) m->owner->look_at(pa_stream_get_context(s), m->input);
    }

    static void on_read(pa_stream* s, std::size_t, void* data) {
        auto* m = static_cast<Monitor*>(data);
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) break;
            if (bytes) {
                const auto* f = static_cast<const float*>(bytes);
                m->pending.insert(m->pending.end(), f, f + (n / (2 * sizeof(float))) * 2);
            } else {
                // A hole: the stream played nothing there.
                m->pending.resize(m->pending.size() + (n / (2 * sizeof(float))) * 2, 0.0f);
            }
            pa_stream_drop(s);
        }
        m->last = Clock::now();
        m->owner->mix_out();
    }

    // Mixes what every stream that is still delivering has in common, so that the streams stay
    // aligned; a stream that went quiet holds nobody up, and none is kept waiting too long.
    void mix_out() {
        const auto now = Clock::now();
        std::size_t n = SIZE_MAX, most = 0;
        for (auto& [index, m] : monitors_) {
            most = std::max(most, m->pending.size());
            if (!m->failed && now - m->last < kQuiet) n = std::min(n, m->pending.size());
        }
        if (n == SIZE_MAX) n = most;
        if (most > kMaxAhead) n = std::max(n, most - kMaxAhead);
        n -= n % 2;
        if (n == 0) return;
        mix_.assign(n, 0.0f);
        for (auto& [index, m] : monitors_) {
            const std::size_t take = std::min(n, m->pending.size());
            for (std::size_t i = 0; i < take; ++i) mix_[i] += m->pending[i];
            m->pending.erase(m->pending.begin(), m->pending.begin() + std::ptrdiff_t(take));
        }
        shared_->append_interleaved(mix_, 2);
    }

    std::shared_ptr<pulse::Connection> connection_;
    pa_threaded_mainloop* loop_;
    pa_context* context_;
    const LoopbackTarget target_;
    const std::uint32_t own_pid_;
    std::shared_ptr<Shared> shared_;
    // The loop thread's alone (or the owner's with the loop locked).
    std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors_;
    std::vector<float> mix_;
    bool* listing_ = nullptr;
    bool closing_ = false;
};

error::Result<std::unique_ptr<StreamCapture>> open_pulse(const LoopbackTarget& target,
                                                         std::shared_ptr<Shared> shared,
                                                         std::uint32_t own_pid) {
    // One of Kestro's own windows: its application's audio is Kestro's own, which never goes
    // out. The share goes on without stream audio.
    if (target.app_pid && descends_from(*target.app_pid, own_pid))
        return std::unexpected(error::Error::video("stream audio: the window is Kestro's own"));
    auto connection = pulse::Connection::open();
    if (!connection)
        return std::unexpected(
            error::Error::video("stream audio: " + connection.error().payload()));
    auto capture =
        std::make_unique<PulseCapture>(std::move(*connection), target, std::move(shared), own_pid);
    if (auto started = capture->start(); !started) return std::unexpected(started.error());
    return capture;
}

}  // namespace media_engine::audio::loopback
