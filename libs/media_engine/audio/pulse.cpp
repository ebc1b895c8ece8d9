/*
 * Turns PulseAudio's asynchronous, callback-driven API into blocking calls and plain C++
 * callbacks. A call from outside takes the main loop's lock, starts an operation and waits in
 * `wait_locked`, which lets the lock go between looks so that the loop thread can deliver the
 * answer into a state object on the caller's stack. Change notifications and audio go the other
 * way: the loop thread enters static functions with a raw object pointer and forwards to the
 * stored `std::function`s. Hence teardown always clears the callbacks under the lock before the
 * object behind that pointer goes. A stream shares ownership of its connection, so loop and
 * context outlive it.
 */
#include "media_engine/audio/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

namespace media_engine::audio::pulse {

namespace {

// Limits each wait of the connection's own calls; opening a stream uses the timeout its caller
// passes.
constexpr auto kServerTimeout = std::chrono::seconds(5);

// Holds the main loop's lock for a scope.
class LoopLock {
  public:
    // Must not be built on the loop thread, which already holds the lock while it runs callbacks.
    // Nor should it be nested around a `wait_locked`: that gives up one level of the recursive
    // lock, so an outer level would keep the loop thread out until the time ran out.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    // A copy would unlock a second time for a single lock.
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// Waits, with the loop locked, until `done` holds or `limit` passed; the lock is let go between
// looks so that the loop thread can run. The threaded loop has no timed wait of its own.
template <class Pred>
bool wait_locked(pa_threaded_mainloop* loop, std::chrono::milliseconds limit, Pred done) {
    // The predicate is looked at before the deadline, so an answer already there counts even with
    // a limit of zero. `done` runs only with the lock held and may therefore read what the loop
    // thread writes without atomics.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

// The "good" states include the steps of connecting, so a context that is still shaking hands is
// not settled. Failed and terminated ones are, which ends the wait at once instead of at the
// timeout; the caller must then check which it was.
bool context_settled(pa_context* c) {
    const auto state = pa_context_get_state(c);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

// Copies everything, because the server's info structure is valid only during the callback. A
// missing name becomes empty and a missing description falls back to the name.
Device from_info(const char* name, const char* description, const pa_sample_spec& spec,
                 bool monitor) {
    Device d;
    d.name = name ? name : "";
    d.description = description ? description : d.name;
    d.rate = spec.rate;
    d.channels = spec.channels;
    d.is_monitor = monitor;
    return d;
}

// Lives on the stack of `list`, filled by the loop thread and read by the waiting one, both under
// the loop's lock.
struct ListState {
    std::vector<Device> devices;
    bool done = false;
    bool failed = false;
};

// Called once per source with `eol` 0, then a last time without an entry: positive at the end of
// the list, negative on an error. `info` must not be touched in that last call, hence the early
// return.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto& state = *static_cast<ListState*>(data);
    if (eol != 0) {
        state.failed = eol < 0;
        state.done = true;
        return;
    }
    // The index is invalid for a real input, and names the recorded sink for a monitor.
    state.devices.push_back(from_info(info->name, info->description, info->sample_spec,
                                      info->monitor_of_sink != PA_INVALID_INDEX));
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto& state = *static_cast<ListState*>(data);
    if (eol != 0) {
        state.failed = eol < 0;
        state.done = true;
        return;
    }
    state.devices.push_back(from_info(info->name, info->description, info->sample_spec, false));
}

struct ServerState {
    Defaults defaults;
    bool done = false;
};

// A null `info` or a null name leaves the string empty, which stands for no default.
Defaults defaults_of(const pa_server_info* info) {
    Defaults d;
    if (info && info->default_sink_name) d.sink = info->default_sink_name;
    if (info && info->default_source_name) d.source = info->default_source_name;
    return d;
}

void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto& state = *static_cast<ServerState*>(data);
    state.defaults = defaults_of(info);
    state.done = true;
}

}  // namespace

// State of the one subscription, reached from the loop thread through a raw pointer. `last` is the
// baseline for telling which default moved; `lost` latches so that the end of the connection is
// reported once.
struct Connection::Watch {
    std::function<void(Change)> on_change;
    Defaults last;
    bool lost = false;

    static void on_context(pa_context* c, void* self) {
        auto* watch = static_cast<Watch*>(self);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) || watch->lost) return;
        watch->lost = true;
        watch->on_change(Change::Lost);
    }

    static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t, void* self) {
        auto* watch = static_cast<Watch*>(self);
        // The event packs the kind of object and what happened to it into one integer. An
        // unplugged microphone arrives as SOURCE combined with REMOVE and is reported as
        // `Devices`.
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            // A device's volume or state changing is no change of the lists.
            if (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                watch->on_change(Change::Devices);
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // The event does not say what changed: the defaults are read again and compared.
            if (pa_operation* op = pa_context_get_server_info(c, &Watch::on_info, watch)) {
                // Gives up only our reference; the request goes on and answers in `on_info`.
                // Waiting here is impossible, since this is the thread that would deliver the
                // answer.
                pa_operation_unref(op);
            }
        }
    }

    // Reports just the side that differs: if the source goes from "a" to "b" and the sink stays,
    // only `DefaultInput` is sent, and a server event that moved neither default sends nothing. A
    // failed query returns before `last` is touched, so the next one still compares with the last
    // known defaults.
    static void on_info(pa_context*, const pa_server_info* info, void* self) {
        auto* watch = static_cast<Watch*>(self);
        if (!info) return;
        const Defaults now = defaults_of(info);
        const bool input = now.source != watch->last.source;
        const bool output = now.sink != watch->last.sink;
        watch->last = now;
        if (input) watch->on_change(Change::DefaultInput);
        if (output) watch->on_change(Change::DefaultOutput);
    }
};

Result<std::shared_ptr<Connection>> Connection::open() {
    // Owned from the start, so every early return below cleans up through the destructor, which
    // copes with a missing loop or context. The private constructor rules out `make_shared`.
    std::shared_ptr<Connection> c(new Connection);
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(Error::device("cannot create the PulseAudio main loop"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kestro");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kestro");
    c->context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Kestro", props);
    // The context took its own copy of the properties.
    pa_proplist_free(props);
    if (!c->context_) return std::unexpected(Error::device("cannot create a PulseAudio context"));
    // Never start a server of our own: the user's session owns it.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(Error::device(c->last_error()));
    }
    // Up to here no loop thread exists, so the context could be used without the lock. From here
    // on every access needs it.
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
        return std::unexpected(Error::device("cannot start the PulseAudio main loop"));
    }
    // Declared after `c` and so released before it on a failed return. The destructor needs that,
    // as it stops the loop, which must not happen with the lock held.
    LoopLock lock(c->loop_);
    if (!wait_locked(c->loop_, kServerTimeout, [&] { return context_settled(c->context_); })) {
        return std::unexpected(Error::device("the sound server does not answer"));
    }
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
        return std::unexpected(Error::device(c->last_error()));
    }
    return c;
}

// Callbacks go first, so that our own disconnect is not reported as `Lost`. The lock's scope ends
// before the stop, which joins the loop thread and would deadlock if that thread were waiting for
// the lock. Once the thread is gone the context is released without a lock, before the loop it is
// attached to; `watch_` is destroyed last, after everything that could point to it.
Connection::~Connection() {
    if (!loop_) return;
    {
        LoopLock lock(loop_);
        if (context_) {
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
    }
    pa_threaded_mainloop_stop(loop_);
    if (context_) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

// The context keeps only its latest error, so this is to be read right after the failing call and
// under the lock (in `open`, also before the loop thread starts).
std::string Connection::last_error() const {
    return pa_strerror(pa_context_errno(context_));
}

bool Connection::alive() const {
    LoopLock lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Blocks until the list's end marker, an error or the timeout. The private flag picks the query;
// both callbacks fill the same state.
Result<std::vector<Device>> Connection::list(bool sources) const {
    LoopLock lock(loop_);
    ListState state;
    pa_operation* op = sources ? pa_context_get_source_info_list(context_, on_source, &state)
                               : pa_context_get_sink_info_list(context_, on_sink, &state);
    if (!op) return std::unexpected(Error::device(last_error()));
    // If the connection dies the operation stops running without its callback ever coming; looking
    // at the operation too avoids sitting out the full timeout. `done` then stays false and the
    // call fails below.
    const bool answered = wait_locked(loop_, kServerTimeout, [&] {
        return state.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    });
    // A late answer would write into `state` after this frame is gone, so the operation is
    // cancelled before returning.
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) return std::unexpected(Error::device("the sound server does not answer"));
    if (!state.done || state.failed) return std::unexpected(Error::device(last_error()));
    // A member of a local is not moved implicitly; without the move the whole list would be
    // copied.
    return std::move(state.devices);
}

Result<std::vector<Device>> Connection::sources() const {
    return list(true);
}

Result<std::vector<Device>> Connection::sinks() const {
    return list(false);
}

Result<Defaults> Connection::defaults() const {
    LoopLock lock(loop_);
    ServerState state;
    // Same pattern as `list`, with a single answer instead of one call per entry.
    pa_operation* op = pa_context_get_server_info(context_, on_server, &state);
    if (!op) return std::unexpected(Error::device(last_error()));
    const bool answered = wait_locked(loop_, kServerTimeout, [&] {
        return state.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    });
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!state.done) return std::unexpected(Error::device(last_error()));
    return state.defaults;
}

Result<void> Connection::subscribe(std::function<void(Change)> on_change) {
    // Read before the lock is taken, because `defaults` locks and waits by itself. The result is
    // the baseline the first server event is compared with.
    auto current = defaults();
    if (!current) return std::unexpected(current.error());
    LoopLock lock(loop_);
    // The callbacks below get the raw pointer, so the watch has to stay in place as long as they
    // are installed.
    watch_ = std::make_unique<Watch>(Watch{std::move(on_change), *current});
    pa_context_set_subscribe_callback(context_, &Watch::on_event, watch_.get());
    pa_context_set_state_callback(context_, &Watch::on_context, watch_.get());
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    bool done = false;
    // A lambda without captures converts to the C callback type; the flag travels through the user
    // pointer instead.
    pa_operation* op = pa_context_subscribe(
        context_, mask, [](pa_context*, int, void* flag) { *static_cast<bool*>(flag) = true; },
        &done);
    if (!op) return std::unexpected(Error::device(last_error()));
    const bool answered = wait_locked(loop_, kServerTimeout, [&] {
        return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    });
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) return std::unexpected(Error::device(last_error()));
    return {};
}

Result<std::unique_ptr<Stream>> Stream::open(std::shared_ptr<Connection> connection,
                                             Direction direction, const std::string& device,
                                             std::uint32_t rate, std::uint8_t channels,
                                             std::optional<std::chrono::microseconds> latency,
                                             Callbacks callbacks, std::chrono::milliseconds timeout,
                                             Underrun underrun) {
    // Zero channels would also make the frame size zero, which the callbacks divide by.
    if (channels == 0 || channels > PA_CHANNELS_MAX || rate == 0) {
        return std::unexpected(Error::device(fmt::format("{} channels at {} Hz", channels, rate)));
    }
    // Declared before the lock, so on a failed return the lock is released first and the stream's
    // destructor can take it itself.
    std::unique_ptr<Stream> stream(new Stream);
    stream->connection_ = std::move(connection);
    stream->callbacks_ = std::move(callbacks);
    stream->channels_ = channels;
    Connection& c = *stream->connection_;

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    pa_channel_map map;
    // Unlike the automatic map, this one also succeeds for channel counts without a standard
    // layout, filling the rest with auxiliary channels.
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    const bool record = direction == Direction::Record;

    LoopLock lock(c.loop_);
    stream->stream_ =
        pa_stream_new(c.context_, record ? "Kestro input" : "Kestro output", &spec, &map);
    if (!stream->stream_) return std::unexpected(Error::device(c.last_error()));
    // The raw pointer stays valid when the `unique_ptr` is moved to the caller, since the object
    // itself does not move.
    pa_stream_set_state_callback(stream->stream_, &Stream::on_state, stream.get());
    if (record) {
        pa_stream_set_read_callback(stream->stream_, &Stream::on_read, stream.get());
    } else {
        pa_stream_set_write_callback(stream->stream_, &Stream::on_write, stream.get());
    }

    pa_buffer_attr attr;
    // The largest value asks the server for its default in each field.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // No pre-buffering: the server's read position then runs on through an underrun, and what
    // is written behind it is dropped instead of delaying all that follows.
    if (!record && underrun == Underrun::KeepClock) attr.prebuf = 0;
    // The device is never switched behind our back: a device that goes away fails the stream,
    // and the engine decides where to go next.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    if (latency) {
        // 20 ms at 48000 Hz in stereo is 960 frames of 8 bytes, 7680 bytes.
        const auto bytes = static_cast<std::uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(latency->count()), &spec));
        (record ? attr.fragsize : attr.tlength) = bytes;
        // Makes the server tune the device as well, so that the figure covers the whole path and
        // not just the stream's own buffer.
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
    }
    const bool granted = record && stream->callbacks_.on_granted;
    // Corked, a recording delivers nothing until the opener has learned the fragment size and can
    // prepare for it.
    if (granted) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    const int rc = record ? pa_stream_connect_record(stream->stream_, device.c_str(), &attr, flags)
                          : pa_stream_connect_playback(stream->stream_, device.c_str(), &attr,
                                                       flags, nullptr, nullptr);
    if (rc < 0) return std::unexpected(Error::device(c.last_error()));
    // The lock is let go in here, so a stream that is not corked may already call back before
    // `open` returns; the callbacks' targets must be ready beforehand.
    const bool settled = wait_locked(c.loop_, timeout, [&] {
        const auto state = pa_stream_get_state(stream->stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(Error::device("the sound server does not answer"));
    if (pa_stream_get_state(stream->stream_) != PA_STREAM_READY) {
        return std::unexpected(Error::device(c.last_error()));
    }
    // The lock is held without a gap since the state check, so no failure can fall between the
    // two. From here on `on_state` reports failures.
    stream->ready_ = true;
    if (granted) {
        const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream->stream_);
        const std::size_t frame = sizeof(float) * channels;
        // 7680 bytes granted in stereo are 960 frames; 0 means the server's figure is not known.
        stream->callbacks_.on_granted(got ? got->fragsize / frame : 0);
        stream->callbacks_.on_granted = nullptr;  // it may refer to the opener's frame
        if (pa_operation* op = pa_stream_cork(stream->stream_, 0, nullptr, nullptr)) {
            pa_operation_unref(op);
        } else {
            return std::unexpected(Error::device(c.last_error()));
        }
    }
    return stream;
}

// Checks the context too, so the stream counts as dead when the server is gone.
bool Stream::alive() const {
    LoopLock lock(connection_->loop_);
    return !failed_ && pa_stream_get_state(stream_) == PA_STREAM_READY &&
           pa_context_get_state(connection_->context_) == PA_CONTEXT_READY;
}

// Taking the lock waits for a running callback to finish, and clearing them keeps another from
// starting, so the caller may free what they use afterwards. The lock ends with this body, before
// `connection_` is released, which may destroy the loop.
Stream::~Stream() {
    if (!stream_) return;
    LoopLock lock(connection_->loop_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    // A stream that already failed or never connected has nothing to disconnect.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

void Stream::on_state(pa_stream* s, void* self) {
    auto* stream = static_cast<Stream*>(self);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
    // Failures while opening are the open's to report.
    if (!stream->ready_ || stream->failed_) return;
    // Set before the callback, so that a further bad state does not report again.
    stream->failed_ = true;
    if (stream->callbacks_.on_failure) {
        pa_context* c = pa_stream_get_context(s);
        const int error = pa_context_errno(c);
        // The context fails before its streams do when the server goes away.
        const bool server_gone =
            !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) || error == PA_ERR_CONNECTIONTERMINATED;
        stream->callbacks_.on_failure(pa_strerror(error), server_gone);
    }
}

std::optional<Stream::Times> Stream::times(bool record) const {
    pa_usec_t usec = 0;
    int negative = 0;
    // Fails until the first timing data has come; the audio is then passed on without times.
    if (pa_stream_get_latency(stream_, &usec, &negative) < 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // A negative latency counts as none. With 20 ms of latency, a callback at 1000 ms gives 980 ms
    // for a recording and 1020 ms for playback.
    const auto lag = std::chrono::microseconds(negative ? 0 : static_cast<std::int64_t>(usec));
    return Times{now, record ? now - lag : now + lag};
}

void Stream::on_read(pa_stream* s, std::size_t, void* self) {
    auto* stream = static_cast<Stream*>(self);
    // Taken once, before any fragment is dropped; all fragments of this call carry the same times.
    const auto when = stream->times(true);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Zero bytes means an empty buffer, with nothing to drop.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        // A hole (no data) is audio the server lost; there is nothing to pass on.
        if (data && stream->callbacks_.on_record) {
            const std::size_t frame = sizeof(float) * stream->channels_;
            // Only whole frames are passed: 3840 bytes in stereo are 480 frames, a span of 960
            // floats.
            stream->callbacks_.on_record(
                std::span<const float>(static_cast<const float*>(data),
                                       (bytes / frame) * stream->channels_),
                when);
        }
        // Holes are dropped too; otherwise the next peek would return the same one and the loop
        // would not end.
        pa_stream_drop(s);
    }
}

void Stream::on_write(pa_stream* s, std::size_t bytes, void* self) {
    auto* stream = static_cast<Stream*>(self);
    const std::size_t frame = sizeof(float) * stream->channels_;
    const auto when = stream->times(false);
    // The server's buffer may be smaller than the request, so it is filled in pieces.
    while (bytes >= frame) {
        void* buffer = nullptr;
        std::size_t n = bytes;
        if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer) return;
        // Cut to whole frames so that channels cannot shift: with 8-byte stereo frames, 4100 bytes
        // become 4096.
        n -= n % frame;
        if (n == 0) {
            // A begun write has to be ended by a write or a cancel.
            pa_stream_cancel_write(s);
            return;
        }
        auto out = std::span<float>(static_cast<float*>(buffer), n / sizeof(float));
        if (stream->callbacks_.on_playback) {
            stream->callbacks_.on_playback(out, when);
        } else {
            // The buffer's contents are undefined, so without a callback it is filled with
            // silence.
            std::fill(out.begin(), out.end(), 0.0f);
        }
        if (pa_stream_write(s, buffer, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        // The minimum keeps the unsigned count from wrapping if the piece was larger than what was
        // left.
        bytes -= std::min(n, bytes);
    }
}

}  // namespace media_engine::audio::pulse
