// What the running downloads may write together, and what a download leaves free on its disk.
// A server that announces no length can send without end, and three such downloads at once
// wrote 9.6 GB in a minute: alone, each was held only to the largest file.
//
// Threading: a budget's holds may grow and go on any thread, several at once (downloads write
// from the HTTP client's strand); the total is one atomic counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace client_core::transfers {

// The largest file any plan allows (10 GiB): the most one download takes, and the most the
// running downloads hold together, so that one file of that size can still be taken alone.
inline constexpr std::uint64_t kMaxDownloadBytes = 10ull << 30;

// What a download leaves free on the disk it writes to, for the rest of the system.
inline constexpr std::uint64_t kDiskMargin = 512ull << 20;
// How many bytes a download writes between two looks at its disk's free space: the most it
// can overrun a disk that others fill meanwhile, which the margin absorbs.
inline constexpr std::uint64_t kDiskLookEvery = 16ull << 20;

class DownloadBudget {
    struct Total {
        explicit Total(std::uint64_t bound) : bound(bound) {}
        const std::uint64_t bound;
        std::atomic<std::uint64_t> held{0};
    };

  public:
    explicit DownloadBudget(std::uint64_t bound) : total_(std::make_shared<Total>(bound)) {}

    // One download's share: the larger of its announced length and what it wrote, given back
    // when the hold goes. Outlives the budget safely.
    class Hold {
      public:
        explicit Hold(std::shared_ptr<Total> total) : total_(std::move(total)) {}
        ~Hold() {
            if (total_) total_->held.fetch_sub(held_);
        }
        Hold(Hold&& other) noexcept
            : total_(std::move(other.total_)), held_(std::exchange(other.held_, 0)) {}
        Hold& operator=(Hold&&) = delete;

        // Grows the share to `bytes`; false, keeping what it held, when the shares of all
        // running downloads would pass the bound together.
        bool grow_to(std::uint64_t bytes) {
            if (bytes <= held_) return true;
            const std::uint64_t more = bytes - held_;
            std::uint64_t seen = total_->held.load();
            do {
                if (more > total_->bound - seen) return false;
            } while (!total_->held.compare_exchange_weak(seen, seen + more));
            held_ = bytes;
            return true;
        }

      private:
        std::shared_ptr<Total> total_;
        std::uint64_t held_ = 0;
    };

    Hold hold() const { return Hold(total_); }
    // What the running downloads hold together.
    std::uint64_t held() const { return total_->held.load(); }

  private:
    std::shared_ptr<Total> total_;
};

}  // namespace client_core::transfers
