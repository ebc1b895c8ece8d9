// A runaway or hostile server's flood of valid events, end to end in one process: the test
// world's gateway sends userUpdate dispatches for the signed-in user (each padded to about
// --bytes) at --rate a second (0: as fast as it can) for --seconds; the client core applies
// them, the shell's forwarder hands them to the page's event bus, and a page stand-in polls the
// bus as the page does and spends --page-us on each event it receives; told to read afresh, it
// reads the core's snapshot, as the page does. Once a second it prints the process's resident
// memory and where the events wait:
//   - to the core: sent by the server, not yet applied to the core's cache (the server's own
//     queue, the socket, the gateway task's mailbox); the server holds back while more than
//     --server-backlog wait, as a real one's writes stall when the client stops reading;
//   - to the bus: applied, not yet on the bus (the forwarder's queue in the event hub);
//   - on the bus: kept for the page (events and MB), the size of the page's last batch and the
//     resyncs it was told of so far.
// --unbounded lifts the bus's limits (backlog and batch), as the bus was before it had any.
// At the end the page stand-in must hold what the server sent last (exit status 1 if not).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "event_bus.hpp"
#include "events.hpp"
#include "protocol/gateway/dispatch.hpp"
#include "state.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ev = protocol::gateway::event;

// The page's side of the shell: events go onto the bus, nothing else is asked for.
class BusDesktop final : public kestro_desktop::Desktop {
  public:
    explicit BusDesktop(kestro_desktop::EventBus& bus) : bus_(bus) {}
    void focus_main_window() override {}
    void hide_main_window() override {}
    void set_fullscreen(bool) override {}
    void request_attention() override {}
    void notify(const std::string&, const std::string&) override {}
    bool open_uri(const std::string&, std::string&) override { return false; }
    std::optional<std::string> download_folder() override { return std::nullopt; }
    bool open_file(const std::string&, std::string&) override { return false; }
    bool reveal_file(const std::string&, std::string&) override { return false; }
    bool emit(std::string_view event, std::string payload) override {
        published.fetch_add(1);
        return bus_.publish(event, std::move(payload));
    }
    void resync_pages() override { bus_.resync_all(); }
    std::optional<kestro_desktop::InnerSize> main_inner_size() override { return std::nullopt; }
    void exit(int) override {}

    std::atomic<std::uint64_t> published{0};

  private:
    kestro_desktop::EventBus& bus_;
};

std::size_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The number a flood update carries in the user's display name; 0 for none.
std::uint64_t update_number(const std::optional<std::string>& display_name) {
    if (!display_name || !display_name->starts_with("flood ")) return 0;
    return std::strtoull(display_name->c_str() + 6, nullptr, 10);
}

// The page stand-in: subscribes, then polls with the last number it has seen, reads the
// flood's number out of each userUpdate and spends a fixed time per event.
class Page {
  public:
    Page(kestro_desktop::EventBus& bus, client_core::Client client,
         std::chrono::microseconds per_event)
        : bus_(bus), client_(std::move(client)), per_event_(per_event) {}

    void run(const std::atomic<bool>& stop) {
        const auto sub = bus_.subscribe();
        std::uint64_t after = sub.cursor;
        while (!stop) {
            std::string batch = poll(sub.id, after);
            last_batch_bytes = batch.size();
            std::size_t count = 0;
            for (std::size_t at = batch.find("{\"seq\":"); at != std::string::npos;
                 at = batch.find("{\"seq\":", at + 1)) {
                ++count;
                after = std::strtoull(batch.c_str() + at + 7, nullptr, 10);
            }
            const auto resync = batch.rfind("\"event\":\"events://resync\"");
            const auto name = batch.rfind("\"displayName\":\"flood ");
            if (resync != std::string::npos) {
                ++resyncs;
                const auto snapshot = client_.get_snapshot();
                seen = snapshot.me ? update_number(snapshot.me->display_name) : 0;
            }
            if (name != std::string::npos && (resync == std::string::npos || name > resync))
                seen = std::strtoull(batch.c_str() + name + 21, nullptr, 10);
            received += count;
            std::this_thread::sleep_for(per_event_ * count);
        }
    }

    std::atomic<std::uint64_t> seen{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::size_t> last_batch_bytes{0};
    std::atomic<int> resyncs{0};

  private:
    std::string poll(std::uint64_t id, std::uint64_t after) {
        struct Slot {
            std::mutex m;
            std::condition_variable cv;
            std::optional<std::string> batch;
        };
        auto slot = std::make_shared<Slot>();
        bus_.poll(id, after, [slot](std::string batch) {
            std::lock_guard lock(slot->m);
            slot->batch = std::move(batch);
            slot->cv.notify_all();
        });
        std::unique_lock lock(slot->m);
        slot->cv.wait_for(lock, 1s, [&] { return slot->batch.has_value(); });
        return slot->batch.value_or("[]");
    }

    kestro_desktop::EventBus& bus_;
    client_core::Client client_;
    std::chrono::microseconds per_event_;
};

}  // namespace

int main(int argc, char** argv) {
    double rate = 7000;
    int seconds = 20;
    std::size_t bytes = 2048;
    long page_us = 300;
    bool unbounded = false;
    std::uint64_t server_backlog = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unbounded") == 0) {
            unbounded = true;
            continue;
        }
        const auto is = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && i + 1 < argc; };
        if (is("--rate"))
            rate = std::atof(argv[++i]);
        else if (is("--seconds"))
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (is("--bytes"))
            bytes = static_cast<std::size_t>(std::max(64, std::atoi(argv[++i])));
        else if (is("--server-backlog"))
            server_backlog = std::strtoull(argv[++i], nullptr, 10);
        else if (is("--page-us"))
            page_us = std::max(0L, std::atol(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: event_flood_bench [--rate N] [--seconds S] [--bytes B] "
                         "[--page-us U] [--server-backlog N] [--unbounded]\n");
            return 2;
        }
    }

    kestro::test::World world;
    const auto me = world.add_user("flood", "flood-password");
    kestro::test::FakeServer server;
    kestro::test::serve_rest(server, world);
    kestro::test::Gateway gateway(world);
    gateway.attach(server);

    auto config =
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>());
    auto client = *client_core::Client::create(std::move(config));
    kestro_desktop::EventBusLimits limits;
    if (unbounded) {
        limits.backlog_count = limits.backlog_bytes = SIZE_MAX;
        limits.batch_count = limits.batch_bytes = SIZE_MAX;
        limits.idle = std::chrono::hours(24);
    }
    kestro_desktop::EventBus bus(limits);
    BusDesktop desktop(bus);
    kestro_desktop::ManagedState state;
    std::atomic<bool> exiting{false};
    kestro_desktop::App app{desktop, client_core::testing::runtime(client)->executor(), state,
                            exiting};
    auto core = std::make_shared<kestro_desktop::ClientCore>(client);
    kestro_desktop::events::forward(app, *core);

    Page page(bus, client, std::chrono::microseconds(page_us));
    std::atomic<bool> stop{false};
    std::thread page_thread([&] { page.run(stop); });

    const std::string token = world.issue_token(me);
    client_core::session::start(*client_core::testing::inner(client), server.url(),
                                protocol::rest::Secret(token), *world.user_for_token(token));
    for (int i = 0; i < 1000 && client.get_snapshot().connection.state !=
                                    client_core::ConnectionState::Connected;
         ++i)
        std::this_thread::sleep_for(10ms);

    const auto applied = [&] {
        return client_core::testing::inner(client)->store.read(
            [](const client_core::store::Store& s) {
                return s.me ? update_number(s.me->display_name) : 0;
            });
    };

    std::printf("flood of userUpdate, %zu bytes each, %s a second, page %ld us an event, bus %s\n",
                bytes, rate > 0 ? std::to_string(static_cast<long>(rate)).c_str() : "unthrottled",
                page_us, unbounded ? "unbounded" : "bounded");
    std::printf("| s | sent | resident MB | to the core | to the bus | on the bus | bus MB "
                "| batch KB | resyncs |\n");
    std::printf("|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    protocol::model::User user = *world.user_for_token(token);
    const std::string pad(bytes, 'x');
    std::uint64_t sent = 0;
    const auto start = Clock::now();
    auto next_report = start + 1s;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        const auto due =
            rate > 0 ? static_cast<std::uint64_t>(
                           std::chrono::duration<double>(Clock::now() - start).count() * rate)
                     : sent + 64;
        // A real server's writes stall once the client stops reading; this one shares the
        // process, so it holds back instead of queueing without end in its own memory.
        const bool held_back = sent - applied() > server_backlog;
        for (; !held_back && sent < due; ++sent) {
            user.display_name = "flood " + std::to_string(sent + 1);
            user.bio = pad;
            gateway.dispatch_to_user(me, ev::Event::of<ev::Kind::UserUpdate>(user));
        }
        if (Clock::now() >= next_report) {
            next_report += 1s;
            const auto done = applied();
            const auto on_bus = desktop.published.load();
            std::printf("| %ld | %llu | %.0f | %llu | %lld | %zu | %.1f | %.0f | %d |\n",
                        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                              Clock::now() - start)
                                              .count()),
                        static_cast<unsigned long long>(sent), resident_bytes() / 1e6,
                        static_cast<unsigned long long>(sent - done),
                        static_cast<long long>(done) - static_cast<long long>(on_bus),
                        bus.queued(), bus.queued_bytes() / 1e6,
                        page.last_batch_bytes.load() / 1e3, page.resyncs.load());
            std::fflush(stdout);
        }
        if (rate > 0 || held_back) std::this_thread::sleep_for(1ms);
    }
    // The flood is over: the page must come to the server's last word.
    const auto settle = Clock::now();
    while (page.seen.load() != sent && Clock::now() - settle < 120s)
        std::this_thread::sleep_for(10ms);
    const bool same = page.seen.load() == sent;
    std::printf("after the flood: the page holds update %llu of %llu (%s) after %.1f s, "
                "resident %.0f MB\n",
                static_cast<unsigned long long>(page.seen.load()),
                static_cast<unsigned long long>(sent), same ? "the same" : "NOT the same",
                std::chrono::duration<double>(Clock::now() - settle).count(),
                resident_bytes() / 1e6);
    stop = true;
    page_thread.join();
    client_core::testing::inner(client)->runtime->stop();
    return same ? 0 : 1;
}
