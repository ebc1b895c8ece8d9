// The bridge's pure rules, apart from WebKit so that tests can check them: which requests the
// page's scheme answers as IPC, and how a request path names an operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server_core/limits.hpp"

namespace kestro_desktop::bridge {

// A header only the page's bridge sends. Markup (a frame, an image, a form) cannot set a header
// of its own, and a script of another origin could only after a preflight, which is refused.
inline constexpr std::string_view kBridgeHeader = "X-Kestro-Bridge";
inline constexpr std::string_view kBridgeHeaderValue = "1";

// What decides whether a request to an IPC path is answered.
struct IpcRequest {
    bool from_main_view = false;
    std::string_view view_uri;  // what the requesting view shows
    std::string_view method;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> content_type;  // the media type, without parameters
    std::optional<std::string_view> bridge;        // the bridge header's value
};

// IPC is answered only for the main web view while it shows our own origin, and only for a POST
// with the bridge header and one of the bridge's two content types (JSON arguments, or the raw
// bytes of an upload) that names no other origin. A missing Origin proves nothing: WebKit sends
// none for our own page's requests, but none either for a no-cors POST from a frame with an
// opaque origin; such a request can carry neither the bridge header nor either content type, so
// those two checks are what refuse it. None when the request is answered; otherwise why not,
// for the log.
std::optional<std::string_view> ipc_refusal(const IpcRequest& request);

// The most an IPC request's body may hold: JSON arguments (the largest, a message with its
// embeds, is far below), and the raw bytes of an upload, as much as the server takes in one.
inline constexpr std::size_t kMaxJsonBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRawBody = server_core::kMaxUploadBytes;
// The limit for a body of this content type (the media type, without parameters).
std::size_t body_limit(std::optional<std::string_view> content_type);

// What all IPC bodies held in memory may take together: the largest raw body held whole (an
// image) beside a few of the largest JSON bodies. A body that would pass it is refused, unread.
inline constexpr std::size_t kMaxBodiesInFlight = kMaxRawBody + 4 * kMaxJsonBody;

// A count of the bytes the bodies in flight hold, shared by every request of the scheme (and,
// on budgets of their own, of the upload files on the disk and their bytes).
//
// Threading: leases may be taken and given back from any thread; one mutex guards the count.
class BodyBudget {
    struct State;

  public:
    explicit BodyBudget(std::size_t capacity);

    // A share of the budget, given back when the lease is destroyed.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        // Takes `more` bytes; false, with nothing taken, when the budget has not that much left.
        bool grow(std::size_t more);
        // Gives back what the lease holds past `size`.
        void shrink_to(std::size_t size);
        std::size_t size() const { return size_; }

      private:
        friend class BodyBudget;
        std::shared_ptr<State> state_;
        std::size_t size_ = 0;
    };

    Lease lease() const;       // an empty lease on this budget
    std::size_t held() const;  // what all leases hold now

  private:
    std::shared_ptr<State> state_;
};

// Why a body is not taken: the status and the text the page receives.
struct BodyRefusal {
    int status = 413;
    std::string text;
    friend bool operator==(const BodyRefusal&, const BodyRefusal&) = default;
};

// How much of a body may be read: its limit, and the length the request announces when it
// gives one (a longer body is refused before a byte is read, a body that runs past its
// announcement once it does, and one that ends short of it when it ends: a cut request).
struct BodyBounds {
    std::size_t limit = 0;
    std::optional<std::uint64_t> announced;
};

// Reads through `read` (bytes into the buffer; 0 at the end, negative on a failure).
using ReadSome = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

// A body read into memory, with the share of the budget it holds for as long as it lives.
struct HeldBody {
    std::string bytes;
    BodyBudget::Lease lease;
};

// Reads a body whole into memory: into one buffer of the announced size, or, without an
// announcement, into a buffer grown as the bytes come. Every byte of the buffer is taken from
// `budget` before it is allocated; a body the budget cannot hold is refused (503) and the rest
// left unread, as is one over the limit (413).
std::expected<HeldBody, BodyRefusal> read_bounded(const ReadSome& read, const BodyBounds& bounds,
                                                  BodyBudget& budget);

// Copies a body through a buffer of 64 KiB to `write` (false when it fails), so that a body as
// large as an upload is never held in memory; its size, or why it is refused.
using WriteAll = std::function<bool(const char* data, std::size_t size)>;
std::expected<std::uint64_t, BodyRefusal> spool_bounded(const ReadSome& read,
                                                        const BodyBounds& bounds,
                                                        const WriteAll& write);

// An anonymous file in `folder` for a spooled body (gone once its descriptor closes);
// -1 when none can be made.
int open_spool_file(const std::string& folder);
// Writes all `count` bytes to a spool file at `offset`; false when the file takes no more.
bool write_spool_at(int fd, const char* data, std::size_t count, std::uint64_t offset);

// The operations whose raw body is spooled to a file rather than held: uploads.
bool spools_body(std::string_view command);

// "/ipc/<percent-encoded name>" -> the name; none for any other path or a bad encoding.
std::optional<std::string> command_from_path(std::string_view path);

// The asset path a request path names: "/" is the index page; query and fragment dropped.
std::string asset_path(std::string_view path);

// The text the page receives for a built-in operation its window may not call.
std::string not_allowed_text(std::string_view operation, std::string_view window);

}  // namespace kestro_desktop::bridge
