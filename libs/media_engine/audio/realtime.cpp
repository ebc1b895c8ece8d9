/*
 * Raises the calling thread to real-time scheduling and hands back an object that reapplies the
 * former policy and priority when destroyed. The old scheduling is read first, then the kernel is
 * asked for SCHED_FIFO directly, at a lower priority if a limit demands it. If that fails,
 * RealtimeKit is asked over a private system bus connection that lives for that one attempt.
 * Failures travel up as text in std::expected, and the last step joins both refusals into one
 * message.
 */
#include "media_engine/audio/realtime.hpp"

#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace media_engine::audio {

namespace {

// Above ordinary threads, below what the sound server and the kernel's own threads use.
constexpr int kPriority = 10;
// Every bus call is one short round trip; a bus that hangs must not hold the engine's start.
constexpr int kBusTimeoutMs = 500;

constexpr const char* kRtkitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

class SchedGrant final : public RealtimeScheduler::Grant {
  public:
    SchedGrant(pthread_t thread, int policy, sched_param param)
        : thread_(thread), policy_(policy), param_(param) {}
    // The pthread_t must still be valid here, so release the grant before the thread it names has
    // ended and been joined.
    ~SchedGrant() override { pthread_setschedparam(thread_, policy_, &param_); }

  private:
    pthread_t thread_;
    int policy_;
    sched_param param_;
};

struct ConnectionCloser {
    // libdbus wants a private connection closed before its last reference is dropped; a shared
    // connection must not be closed this way.
    void operator()(DBusConnection* c) const noexcept {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Ties a DBusError to a scope: libdbus needs it initialised before use and freed afterwards.
// Copying is off because two owners would free the same message.
class BusError {
  public:
    BusError() { dbus_error_init(&error_); }
    ~BusError() { dbus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError* get() noexcept { return &error_; }
    // Returns a copy, because the message belongs to the error and goes away with it.
    std::string text(std::string_view fallback) const {
        return dbus_error_is_set(&error_) ? std::string(error_.message) : std::string(fallback);
    }

  private:
    DBusError error_;
};

// Takes ownership of the request and frees it on return. A null request is accepted and reported
// as out of memory, so callers need not check the allocation themselves. An error reply from the
// service also arrives as a null reply, with its text in the error.
std::expected<Message, std::string> call(DBusConnection* bus, Message request) {
    if (!request) return std::unexpected("out of memory");
    BusError error;
    Message reply(
        dbus_connection_send_with_reply_and_block(bus, request.get(), kBusTimeoutMs, error.get()));
    if (!reply) return std::unexpected(error.text("no reply"));
    return reply;
}

// One integer property of RealtimeKit (it answers int32 or int64 depending on the property).
std::expected<std::int64_t, std::string> rtkit_property(DBusConnection* bus, const char* name) {
    Message request(dbus_message_new_method_call(kRtkitService, kRtkitPath,
                                                 "org.freedesktop.DBus.Properties", "Get"));
    const char* interface = kRtkitService;
    // Arguments are passed by address, even strings, which is why the interface name needs a
    // variable of its own. A null request skips the append and is reported by call().
    if (request && !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interface,
                                             DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
        return std::unexpected("out of memory");
    auto reply = call(bus, std::move(request));
    if (!reply) return std::unexpected(reply.error());
    DBusMessageIter it;
    DBusMessageIter value;
    if (!dbus_message_iter_init(reply->get(), &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return std::unexpected(fmt::format("{} is not a variant", name));
    // Properties.Get wraps its answer in a variant, so the integer sits one level down.
    dbus_message_iter_recurse(&it, &value);
    switch (dbus_message_iter_get_arg_type(&value)) {
        case DBUS_TYPE_INT32: {
            // libdbus writes as many bytes as the wire type has, so the variable must match it
            // exactly; the value widens to 64 bits on return.
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&value, &v);
            return v;
        }
        case DBUS_TYPE_INT64: {
            dbus_int64_t v = 0;
            dbus_message_iter_get_basic(&value, &v);
            return v;
        }
        default:
            return std::unexpected(fmt::format("{} is not an integer", name));
    }
}

// RealtimeKit only serves processes that cap a real-time thread's CPU time without sleeping at
// its own maximum, so that a runaway thread is stopped rather than freezing the desktop.
std::expected<void, std::string> rtkit_promote(pid_t tid) {
    BusError error;
    // A private connection can be closed here without disturbing other users of the process's
    // shared one.
    Connection bus(dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get()));
    if (!bus) return std::unexpected(error.text("no system bus"));
    // By default libdbus ends the process when a bus connection like this one drops.
    dbus_connection_set_exit_on_disconnect(bus.get(), false);

    auto max_priority = rtkit_property(bus.get(), "MaxRealtimePriority");
    if (!max_priority) return std::unexpected(max_priority.error());
    auto max_rttime = rtkit_property(bus.get(), "RTTimeUSecMax");
    if (!max_rttime) return std::unexpected(max_rttime.error());
    // Checked before the CPU limit is touched, so a refusal up to this point leaves the process
    // unchanged.
    if (*max_priority < 1) return std::unexpected("no real-time priority on offer");

    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return std::unexpected(fmt::format("RLIMIT_RTTIME: {}", std::strerror(errno)));
    const auto cap = static_cast<rlim_t>(*max_rttime);
    // A hard limit already at or below the cap is kept. Otherwise both limits drop to it, for the
    // whole process; an unprivileged process cannot raise a hard limit again, and nothing here
    // tries to.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > cap) {
        limit.rlim_cur = limit.rlim_max = cap;
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
            return std::unexpected(fmt::format("RLIMIT_RTTIME: {}", std::strerror(errno)));
    }

    // With a maximum of 20 this asks for 10, with a maximum of 5 it asks for 5; the check above
    // keeps it at 1 or more.
    const int priority = static_cast<int>(std::min<std::int64_t>(kPriority, *max_priority));
    Message request(dbus_message_new_method_call(kRtkitService, kRtkitPath, kRtkitService,
                                                 "MakeThreadRealtime"));
    // The append reads 8 and 4 bytes through these pointers, so the widths must agree with the
    // type codes below.
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    const dbus_uint32_t asked = static_cast<dbus_uint32_t>(priority);
    if (request && !dbus_message_append_args(request.get(), DBUS_TYPE_UINT64, &thread,
                                             DBUS_TYPE_UINT32, &asked, DBUS_TYPE_INVALID))
        return std::unexpected("out of memory");
    auto reply = call(bus.get(), std::move(request));
    if (!reply) return std::unexpected(reply.error());
    return {};
}

class SystemScheduler final : public RealtimeScheduler {
  public:
    // Must run on the thread to be promoted, since both routes identify it by asking for the
    // current thread. Success by either route yields the same kind of grant, built from the
    // scheduling read at the start.
    std::expected<std::unique_ptr<Grant>, std::string> promote_current_thread() override {
        const pthread_t self = pthread_self();
        int policy = 0;
        sched_param before{};
        // The pthread calls return their error code and leave errno out of it, hence the separate
        // variable.
        if (int e = pthread_getschedparam(self, &policy, &before); e != 0)
            return std::unexpected(fmt::format("scheduling unknown: {}", std::strerror(e)));

        // A child forked from this thread starts at normal priority.
        sched_param param{};
        param.sched_priority = std::min(kPriority, sched_get_priority_max(SCHED_FIFO));
        int e = pthread_setschedparam(self, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
        if (e == EPERM) {
            // A priority limit below ours still allows real time at that limit.
            rlimit limit{};
            // With a soft limit of 5 the retry asks for 5 instead of 10. A limit of 0 allows
            // nothing, and one of 10 or more was not the obstacle, so neither is retried.
            if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
                limit.rlim_cur < static_cast<rlim_t>(param.sched_priority)) {
                param.sched_priority = static_cast<int>(limit.rlim_cur);
                e = pthread_setschedparam(self, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
            }
        }
        if (e == 0) return std::make_unique<SchedGrant>(self, policy, before);

        // RealtimeKit knows threads by kernel thread id, not by pthread_t.
        auto kit = rtkit_promote(static_cast<pid_t>(gettid()));
        if (!kit)
            return std::unexpected(
                fmt::format("SCHED_FIFO: {}; RealtimeKit: {}", std::strerror(e), kit.error()));
        return std::make_unique<SchedGrant>(self, policy, before);
    }
};

}  // namespace

std::shared_ptr<RealtimeScheduler> system_realtime_scheduler() {
    // Built once on first use, which C++ makes thread-safe, then shared by all callers; it holds
    // no state of its own.
    static const auto scheduler = std::make_shared<SystemScheduler>();
    return scheduler;
}

}  // namespace media_engine::audio
