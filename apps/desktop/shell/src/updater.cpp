/*
 * Holds the updater's shared state and runs its periodic checks. `start` registers one `Updates`
 * object in the app's state, where the operations look it up, then alternates between checking and
 * sleeping. A pending release is handed to an installation under its own lock, together with a
 * raised count that an exit can wait on. `set_status` stores each step, and the installation id
 * comes from a file or is made anew.
 */
#include "updater.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app.hpp"
#include "protocol/json/json.hpp"
#include "updater/internal.hpp"

namespace kestro_desktop::updater {

namespace asio = boost::asio;
using Clock = Environment::Clock;

namespace {

// One generator per thread, seeded at its first use there, so that no lock is needed.
std::mt19937_64& thread_random() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

// Fills in the functions left unset. The constructor calls `env_.now()` right after `env_` is
// built, so the defaults must be in place by then. The default `data_dir` yields none, which means
// no installation id and no download.
Environment with_defaults(Environment env) {
    if (!env.now) env.now = [] { return Clock::now(); };
    if (!env.sleep)
        env.sleep = [](Clock::duration d) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            co_await timer.async_wait(asio::use_awaitable);
        };
    if (!env.stage) env.stage = stage_file;
    if (!env.commit) env.commit = commit_file;
    if (!env.restart) env.restart = [] {};
    if (!env.data_dir) env.data_dir = [] { return std::optional<std::filesystem::path>(); };
    return env;
}

bool is_hex32(std::string_view s) {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto start = s.find_first_not_of(ws);
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(ws) - start + 1);
}

}  // namespace

// Updates -------------------------------------------------------------------------------------

Updates::Updates(Environment env) : env_(with_defaults(std::move(env))), start_(env_.now()) {}

UpdateStatus Updates::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

bool Updates::has_pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
}

// The count goes up under the lock that guards the take: whoever then finds nothing pending
// because of this take already sees the installation as running.
std::optional<Updates::Pending> Updates::take_pending_for_install() {
    std::lock_guard lock(pending_mutex_);
    if (!pending_) return std::nullopt;
    installing_.fetch_add(1);
    auto out = std::move(pending_);
    // A moved-from optional still holds a value; without the reset `has_pending` would go on
    // returning true.
    pending_.reset();
    return out;
}

void Updates::installation_ended() {
    // Lowered before the notification, so that a woken waiter reads the new count.
    installing_.fetch_sub(1);
    installed_.notify();
}

asio::awaitable<void> Updates::installations_done() {
    for (;;) {
        // The epoch is read before the count. Read after it, an installation ending between the
        // two would already be included, and the wait would sit for another one.
        const auto seen = installed_.epoch();
        if (!installing()) co_return;
        co_await installed_.wait(seen);
    }
}

// Operations ----------------------------------------------------------------------------------

std::uint64_t rand_below(std::uint64_t n) {
    // The lower bound of 1 keeps n = 0 from wrapping to the largest number; the result is then 0.
    std::uniform_int_distribution<std::uint64_t> d(0, std::max<std::uint64_t>(n, 1) - 1);
    return d(thread_random());
}

// Comparison and store share one lock, and the event goes out after it is released, so page
// delivery never holds up a reader of the status.
void set_status(App& app, Updates& updates, UpdateStatus status) {
    bool changed = false;
    {
        std::lock_guard lock(updates.status_mutex_);
        changed = !(updates.status_ == status);
        updates.status_ = status;
    }
    if (changed && !app.desktop.emit("update://status", protocol::json::to_json(status)))
        log()->debug("update status event failed: {}", "no page takes it");
}

void defer(App& app) {
    auto updates = app.state.get<Updates>();
    if (!updates) return;
    // Set before the status is read: a check whose countdown is running looks at this flag again
    // when the countdown ends.
    updates->deferred_.store(true, std::memory_order_relaxed);
    auto current = updates->status();
    if (!current.restart_in) return;
    current.restart_in.reset();
    set_status(app, *updates, std::move(current));
}

std::optional<std::string> install_id(App& app) {
    auto updates = app.state.get<Updates>();
    if (!updates) return std::nullopt;
    const auto dir = updates->env().data_dir();
    if (!dir) return std::nullopt;
    const auto file = *dir / "install-id";
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            const std::string raw = text.str();
            const auto content = trim(raw);
            // Content that is not 32 hex digits, such as a half-written id, is passed over and
            // replaced below.
            if (is_hex32(content)) return std::string(content);
        }
    }
    // From the operating system's random source: ids of two installations must not follow one
    // another.
    std::uint64_t halves[2] = {thread_random()(), thread_random()()};
    // Overwrites the generator's numbers, which stay as the fallback when libsodium cannot start.
    // A result of 1 means it was already initialised, hence the test for zero or more.
    if (sodium_init() >= 0) randombytes_buf(halves, sizeof halves);
    // Two halves padded to 16 digits each give the 32 that `is_hex32` asks for on the next read.
    std::string id = fmt::format("{:016x}{:016x}", halves[0], halves[1]);
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << id;
    // Flushed so that a write error shows in the stream's state before the test. The id is
    // returned even when it could not be stored; a later call then makes another.
    out.flush();
    if (!out) log()->debug("storing the install ID failed: {}", std::strerror(errno));
    return id;
}

void start(App& app, Environment env) {
    auto updates = std::make_shared<Updates>(std::move(env));
    // Must come before the coroutine is spawned, since `check` finds the object through the app's
    // state and returns at once without it.
    app.state.manage(updates);
    asio::co_spawn(
        app.executor,
        [&app, updates]() -> asio::awaitable<void> {
            auto tidy = [target = updates->env().settings.executable] {
                return remove_staged_leftovers(target);
            };
            // Awaited before the first check, so the clean-up cannot delete a copy staged by an
            // installation that this check leads to.
            co_await on_blocking(updates->env(), std::move(tidy));
            co_await updates->env().sleep(kFirstCheckDelay);
            for (;;) {
                co_await check(app);
                // 10,800 s plus 0 to 1,199 s, counted from the end of the previous check; the
                // random part keeps installations from asking in step.
                co_await updates->env().sleep(kCheckInterval +
                                              std::chrono::seconds(rand_below(kCheckSpread)));
            }
        },
        asio::detached);
}

}  // namespace kestro_desktop::updater
