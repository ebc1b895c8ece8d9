// Counts the allocations and mutex locks one watched thread makes: the binary's own operator new
// and pthread_mutex_lock count calls from that thread and forward to the real ones. Include it in
// exactly one source file of a test binary; it replaces those functions for the whole binary.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace media_engine::testing::thread_watch {

inline std::atomic<bool> watching{false};
inline std::atomic<pthread_t> watched{};
inline std::atomic<int> allocations{0};
inline std::atomic<int> locks{0};

inline bool on_watched_thread() noexcept {
    return watching.load(std::memory_order_relaxed) &&
           pthread_equal(pthread_self(), watched.load(std::memory_order_relaxed));
}

using LockFn = int (*)(pthread_mutex_t*);
// Looked up at the first lock, which may come from another library's start-up code.
inline LockFn real_lock() noexcept {
    static std::atomic<LockFn> found{nullptr};
    LockFn f = found.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        found.store(f, std::memory_order_release);
    }
    return f;
}

// Called on the thread to watch.
inline void watch_this_thread() noexcept {
    watched.store(pthread_self(), std::memory_order_relaxed);
}

struct Counts {
    int allocations;
    int locks;
};

inline void start() noexcept {
    allocations = 0;
    locks = 0;
    watching = true;
}
inline Counts stop() noexcept {
    watching = false;
    return {allocations.load(), locks.load()};
}

}  // namespace media_engine::testing::thread_watch

namespace media_engine::testing::thread_watch {
inline void* counted(std::size_t size, std::size_t align) noexcept {
    if (on_watched_thread()) allocations.fetch_add(1, std::memory_order_relaxed);
    if (align <= alignof(std::max_align_t)) return std::malloc(size == 0 ? 1 : size);
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}
}  // namespace media_engine::testing::thread_watch

// Every form, so that whatever is allocated here is freed here too.
void* operator new(std::size_t size) {
    if (void* p = media_engine::testing::thread_watch::counted(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = media_engine::testing::thread_watch::counted(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = media_engine::testing::thread_watch::counted(size, std::size_t(align))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = media_engine::testing::thread_watch::counted(size, std::size_t(align))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return media_engine::testing::thread_watch::counted(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return media_engine::testing::thread_watch::counted(size, 0);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return media_engine::testing::thread_watch::counted(size, std::size_t(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return media_engine::testing::thread_watch::counted(size, std::size_t(align));
}
// Each frees with free() what the forms above took from malloc; g++ 12 at -O2 sees only the
// operator new that the call site names, beside a free(), and calls the pair mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (media_engine::testing::thread_watch::on_watched_thread())
        media_engine::testing::thread_watch::locks.fetch_add(1, std::memory_order_relaxed);
    return media_engine::testing::thread_watch::real_lock()(m);
}
