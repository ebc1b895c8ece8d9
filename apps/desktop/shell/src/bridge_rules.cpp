/*
 * Decides which page requests are answered as IPC, and takes in their bodies within fixed bounds.
 * A request passes ipc_refusal, its path is turned into an operation name by command_from_path,
 * and body_limit gives the bound for its content type. The body then goes either into memory
 * through read_bounded or piece by piece to a writer through spool_bounded, for which
 * open_spool_file and write_spool_at supply a file. Bodies in memory share one mutex-guarded
 * count: a lease takes bytes before they are allocated and gives them back when it is destroyed.
 */
#include "bridge_rules.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "context.hpp"

namespace kestro_desktop::bridge {

namespace {

// The character after the origin must end the host part. A plain prefix test would also accept our
// origin followed by ".example/", which is another host.
bool on_own_origin(std::string_view uri) {
    if (!uri.starts_with(context::kOrigin)) return false;
    const auto rest = uri.substr(context::kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The value of one hex digit, so 'b' and 'B' both give 11; -1 marks any other character and is
// what command_from_path tests for.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The sizes are compared first, so std::equal cannot run past the end of `b`. The casts matter
// because std::tolower is undefined for a negative char, which a byte above 127 can be.
bool same_ascii_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The checks run in order and the first that fails names the reason. The returned views point at
// string literals, so they outlive the request.
std::optional<std::string_view> ipc_refusal(const IpcRequest& r) {
    if (!r.from_main_view) return "not the main window";
    if (!on_own_origin(r.view_uri)) return "the window shows another page";
    if (r.method != "POST") return "not a POST";
    // A present Origin must be ours. An absent one is no proof of our page (an opaque-origin
    // frame's no-cors POST has none either): the bridge header and the content type, which
    // such a request cannot set, refuse it below.
    if (r.origin && *r.origin != context::kOrigin) return "not from our origin";
    // A missing header and a wrong value are refused alike.
    if (!r.bridge || *r.bridge != kBridgeHeaderValue) return "no bridge header";
    if (!r.content_type || !(same_ascii_word(*r.content_type, "application/json") ||
                             same_ascii_word(*r.content_type, "application/octet-stream")))
        return "not a content type of the bridge";
    return std::nullopt;
}

// A missing or different content type gets the JSON limit. The comparison ignores case as in
// ipc_refusal, so both agree on what counts as a raw body.
std::size_t body_limit(std::optional<std::string_view> content_type) {
    return content_type && same_ascii_word(*content_type, "application/octet-stream")
               ? kMaxRawBody
               : kMaxJsonBody;
}

// Shared by the budget and its leases through a shared_ptr, so a lease may outlive the budget it
// came from. `held` stays between 0 and `capacity`: grow checks before it adds, and a lease gives
// back no more than it took.
struct BodyBudget::State {
    explicit State(std::size_t capacity) : capacity(capacity) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::size_t held = 0;
};

BodyBudget::BodyBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

// The lease is tied to this count but holds nothing yet. A default-constructed lease has no count
// behind it, and its grow returns false.
BodyBudget::Lease BodyBudget::lease() const {
    Lease lease;
    lease.state_ = state_;
    return lease;
}

std::size_t BodyBudget::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

// The source is left without state and with size 0, so its destructor gives nothing back and the
// bytes are not returned twice.
BodyBudget::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), size_(std::exchange(other.size_, 0)) {}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // Takes over the share held so far; its destructor gives that share back at the end of
        // this block. Overwriting the fields directly would leave those bytes counted for good.
        Lease old(std::move(*this));
        state_ = std::move(other.state_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

BodyBudget::Lease::~Lease() {
    if (!state_ || size_ == 0) return;
    // The lock is a local, so it is released before the member `state_` is destroyed, which may
    // free the mutex with it.
    std::lock_guard lock(state_->mutex);
    state_->held -= size_;
}

bool BodyBudget::Lease::grow(std::size_t more) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    // Compares with what is left instead of adding first, so a huge `more` cannot wrap around.
    // With a capacity of 100 and 70 held, 30 is taken and 31 is refused.
    if (more > state_->capacity - state_->held) return false;
    state_->held += more;
    size_ += more;
    return true;
}

void BodyBudget::Lease::shrink_to(std::size_t size) {
    // A size at or above the current one changes nothing; a lease grows through grow alone.
    // Shrinking from 100 to 40 gives 60 back.
    if (!state_ || size >= size_) return;
    std::lock_guard lock(state_->mutex);
    state_->held -= size_ - size;
    size_ = size;
}

namespace {

// The first buffer size and the largest single read of an unannounced body, and the size of the
// stack buffer in spool_bounded.
constexpr std::size_t kPiece = 65536;

BodyRefusal over_limit(std::size_t limit) {
    return {413, fmt::format("request body over {} bytes", limit)};
}
BodyRefusal unreadable() {
    return {400, "the request body could not be read"};
}
BodyRefusal longer_than_announced() {
    return {400, "the request body is longer than announced"};
}
// A body cut short (the page's request aborted while it streamed) is no whole file or image.
BodyRefusal shorter_than_announced() {
    return {400, "the request body is shorter than announced"};
}
BodyRefusal too_many_at_once() {
    return {503, "too many request bodies at once"};
}

// Asks for bytes until `size` are in or the body ends; the count read, or -1 on a failure.
std::ptrdiff_t read_into(const ReadSome& read, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        // A read may bring fewer bytes than asked, so the loop goes on behind what is already
        // there. A result below `size` therefore means that the body ended.
        const std::ptrdiff_t n = read(buffer + got, size - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(got);
}

// After the announced bytes: one more proves the body longer than it said.
std::optional<BodyRefusal> check_end(const ReadSome& read) {
    char extra;
    const std::ptrdiff_t n = read(&extra, 1);
    if (n < 0) return unreadable();
    if (n > 0) return longer_than_announced();
    return std::nullopt;
}

}  // namespace

std::expected<HeldBody, BodyRefusal> read_bounded(const ReadSome& read, const BodyBounds& bounds,
                                                  BodyBudget& budget) {
    // The lease lives in the result, so each early return below destroys it and gives the bytes
    // back to the budget.
    HeldBody body{std::string(), budget.lease()};
    if (bounds.announced) {
        // Tested before the cast: an announced length within the limit is sure to fit a size_t.
        if (*bounds.announced > bounds.limit) return std::unexpected(over_limit(bounds.limit));
        const auto size = static_cast<std::size_t>(*bounds.announced);
        // The budget is asked before the resize allocates, so a refused body costs no memory.
        if (!body.lease.grow(size)) return std::unexpected(too_many_at_once());
        body.bytes.resize(size);
        const std::ptrdiff_t got = read_into(read, body.bytes.data(), size);
        if (got < 0) return std::unexpected(unreadable());
        if (static_cast<std::size_t>(got) < size)
            return std::unexpected(shorter_than_announced());
        if (auto refused = check_end(read)) return std::unexpected(std::move(*refused));
        return body;
    }
    // No announcement: the buffer doubles as the bytes come, up to one byte past the limit,
    // which tells a body at the limit from a longer one. The budget counts what is allocated,
    // and a full buffer grows only once a byte proves that more is coming.
    for (;;) {
        // The buffer is full, as it also is at the start, when both sizes are 0. Probing with one
        // byte first lets an empty body, or one that exactly fills the buffer, end here without
        // another allocation.
        if (body.bytes.size() == body.lease.size()) {
            char next;
            const std::ptrdiff_t n = read(&next, 1);
            if (n < 0) return std::unexpected(unreadable());
            if (n == 0) return body;
            // With a limit of 65536 the first buffer is exactly 65536 bytes, so the byte after it
            // is caught here. This also keeps `ask` below above zero; a read of no bytes would
            // look like the end of the body.
            if (body.bytes.size() == bounds.limit) return std::unexpected(over_limit(bounds.limit));
            // For a limit of 100000 the buffer is first 65536 bytes, then min(131072, 100001) =
            // 100001.
            const std::size_t room =
                std::min(std::max(2 * body.lease.size(), kPiece), bounds.limit + 1);
            if (!body.lease.grow(room - body.lease.size()))
                return std::unexpected(too_many_at_once());
            body.bytes.reserve(room);
            body.bytes.push_back(next);
        }
        const std::size_t at = body.bytes.size();
        const std::size_t ask = std::min(kPiece, body.lease.size() - at);
        body.bytes.resize(at + ask);  // within the reserved buffer
        const std::ptrdiff_t n = read(body.bytes.data() + at, ask);
        if (n < 0) return std::unexpected(unreadable());
        // Cuts off the part of the piece that the read did not fill, so the string holds body
        // bytes and nothing else.
        body.bytes.resize(at + static_cast<std::size_t>(n));
        if (n == 0) return body;
        if (body.bytes.size() > bounds.limit) return std::unexpected(over_limit(bounds.limit));
    }
}

std::expected<std::uint64_t, BodyRefusal> spool_bounded(const ReadSome& read,
                                                        const BodyBounds& bounds,
                                                        const WriteAll& write) {
    if (bounds.announced && *bounds.announced > bounds.limit)
        return std::unexpected(over_limit(bounds.limit));
    // An announced length becomes the bound itself, and which of the two bounds applied decides
    // the refusal's text further down.
    const std::uint64_t limit = bounds.announced.value_or(bounds.limit);
    char piece[kPiece];
    // At the top of the loop `total` is at most `limit`, so at least one byte is asked for. With a
    // limit of 100 and 100 bytes in, one more is asked for: 0 ends the body, 1 makes 101 and
    // refuses it.
    std::uint64_t total = 0;
    for (;;) {
        // One byte past what may come tells a body at the limit from a longer one.
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, limit + 1 - total));
        const std::ptrdiff_t n = read(piece, room);
        if (n < 0) return std::unexpected(unreadable());
        if (n == 0) {
            if (bounds.announced && total < *bounds.announced)
                return std::unexpected(shorter_than_announced());
            return total;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > limit) {
            return std::unexpected(bounds.announced ? longer_than_announced()
                                                    : over_limit(bounds.limit));
        }
        // A failed write ends the copy with the same 400 as a failed read. Pieces already written
        // are not taken back here.
        if (!write(piece, static_cast<std::size_t>(n))) return std::unexpected(unreadable());
    }
}

int open_spool_file(const std::string& folder) {
    std::error_code ignored;
    // The error is dropped because the open below fails by itself when the folder is not there.
    std::filesystem::create_directories(folder, ignored);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These two errors mean that the file system or the kernel does not support O_TMPFILE. Any
    // other failure is returned as -1 without trying a named file.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    // A file system without anonymous files: a named one, removed at once.
    std::string name = folder + "/upload-XXXXXX";
    // mkostemp replaces the X characters inside `name`, so the unlink below removes the file that
    // was really made. The descriptor keeps the file usable until it is closed.
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

bool write_spool_at(int fd, const char* data, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        // pwrite takes its position from `offset` and leaves the descriptor's own position alone.
        // It may write less than asked, so the loop advances all three values; a result of 0
        // counts as failure, which keeps it from spinning.
        const ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool spools_body(std::string_view command) {
    return command == "upload_attachment";
}

std::optional<std::string> command_from_path(std::string_view path) {
    constexpr std::string_view prefix = "/ipc/";
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '/' || c == '?' || c == '#') return std::nullopt;
        if (c != '%') {
            out += c;
            continue;
        }
        // Both digits must lie within the path, so a trailing "%3" is refused.
        if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0)
            return std::nullopt;
        // "%3A" gives 3 * 16 + 10 = 58, the colon, so "/ipc/plugin%3Aapp%7Cversion" names
        // "plugin:app|version".
        out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
        i += 2;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string asset_path(std::string_view path) {
    // Without a query or fragment the search gives npos and the whole path stays. "/?x=1" is cut
    // to "/" and so becomes the index page.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path == "/") return "/index.html";
    return std::string(path);
}

std::string not_allowed_text(std::string_view operation, std::string_view window) {
    return fmt::format("{} not allowed on window {}", operation, window);
}

}  // namespace kestro_desktop::bridge
