// What an IPC body costs the shell's heap, counted by a replaced global allocator: an upload
// goes through a fixed buffer whatever its size, and a body held in memory is one buffer of
// its announced size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bridge_rules.hpp"

namespace {

// Only blocks allocated while counting are counted, in a header before each block.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

constexpr std::size_t kHeader = alignof(std::max_align_t);
struct Header {
    std::size_t size;
    bool counted;
};

void* allocate(std::size_t size) {
    auto* block = static_cast<char*>(std::malloc(size + kHeader));
    if (!block) throw std::bad_alloc();
    const bool counted = g_counting.load();
    new (block) Header{size, counted};
    if (counted) {
        const std::size_t live = g_live.fetch_add(size) + size;
        std::size_t peak = g_peak.load();
        while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return block + kHeader;
}

void release(void* p) noexcept {
    if (!p) return;
    auto* block = static_cast<char*>(p) - kHeader;
    const auto* header = reinterpret_cast<const Header*>(block);
    if (header->counted) g_live.fetch_sub(header->size);
    std::free(block);
}

// The most the heap held at once while `run` ran, beyond what it held before.
template <class F>
std::size_t peak_of(F&& run) {
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    run();
    g_counting = false;
    return g_peak.load();
}

// A fake stream: `size` bytes in the pieces WebKit's stream gives, never held anywhere.
struct Endless {
    std::uint64_t size;
    std::uint64_t handed = 0;
    std::ptrdiff_t operator()(char* buffer, std::size_t room) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, size - handed));
        std::fill_n(buffer, n, 'u');
        handed += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

constexpr std::size_t kSmallConstant = 256 * 1024;

TEST(BodyMemory, AnUploadOfTheLargestSizeCostsTheHeapOnlyAConstant) {
    namespace bridge = kestro_desktop::bridge;
    for (const std::optional<std::uint64_t> announced :
         {std::optional<std::uint64_t>(bridge::kMaxRawBody), std::optional<std::uint64_t>()}) {
        SCOPED_TRACE(announced ? "announced" : "unannounced");
        Endless in{bridge::kMaxRawBody};
        std::uint64_t written = 0;
        std::expected<std::uint64_t, bridge::BodyRefusal> size;
        const std::size_t peak = peak_of([&] {
            size = bridge::spool_bounded(std::ref(in), {bridge::kMaxRawBody, announced},
                                         [&](const char*, std::size_t n) {
                                             written += n;
                                             return true;
                                         });
        });
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, bridge::kMaxRawBody);
        EXPECT_EQ(written, bridge::kMaxRawBody);
        EXPECT_LT(peak, kSmallConstant);
    }
}

TEST(BodyMemory, ABodyHeldInMemoryCostsItsSizeOnce) {
    namespace bridge = kestro_desktop::bridge;
    constexpr std::uint64_t size = 64 * 1024 * 1024;
    bridge::BodyBudget budget(bridge::kMaxBodiesInFlight);
    for (const std::optional<std::uint64_t> announced :
         {std::optional<std::uint64_t>(size), std::optional<std::uint64_t>()}) {
        SCOPED_TRACE(announced ? "announced" : "unannounced");
        Endless in{size};
        std::size_t held = 0;
        const std::size_t peak = peak_of([&] {
            auto body =
                bridge::read_bounded(std::ref(in), {bridge::kMaxRawBody, announced}, budget);
            ASSERT_TRUE(body);
            held = body->bytes.size();
        });
        EXPECT_EQ(held, size);
        EXPECT_GE(peak, size);  // the count sees the body's buffer
        // Announced: one buffer of its size. Otherwise the buffer doubles as the bytes come,
        // and the old one stands beside the new while it moves.
        EXPECT_LT(peak, (announced ? size : 3 * size) + kSmallConstant);
    }
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
