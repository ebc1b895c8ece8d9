#include "upload_spools.hpp"

#include <fmt/format.h>

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace kestro_desktop::bridge {

namespace {

BodyRefusal unknown_upload() {
    return {404, "no such upload"};
}

// 128 random bits: an id another page (or a guess) cannot name.
std::optional<std::string> random_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    std::string id;
    for (const unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

// Plain decimal digits only: no sign, no space, nothing after.
std::optional<std::uint64_t> decimal(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

}  // namespace

UploadSpools::UploadSpools(std::string folder, UploadLimits limits, Clock clock, Wake wake)
    : folder_(std::move(folder)),
      limits_(limits),
      clock_(std::move(clock)),
      wake_(std::move(wake)),
      files_(limits.open),
      disk_(static_cast<std::size_t>(limits.disk)) {}

UploadSpools::~UploadSpools() {
    wake_ = {};  // the owner is going too: nothing more to wake
    clear();
}

std::expected<UploadSpools::Spool, BodyRefusal> UploadSpools::make_spool() {
    Spool spool{-1, 0, clock_(), std::make_shared<Hold>()};
    spool.hold->file = files_.lease();
    spool.hold->disk = disk_.lease();
    if (!spool.hold->file.grow(1))
        return std::unexpected(BodyRefusal{503, "too many uploads at once"});
    spool.fd = open_spool_file(folder_);
    if (spool.fd < 0) return std::unexpected(BodyRefusal{500, "the upload could not be stored"});
    return spool;
}

std::expected<std::string, BodyRefusal> UploadSpools::open() {
    drop_idle();
    auto id = random_id();
    if (!id || spools_.contains(*id) || taken_.contains(*id))
        return std::unexpected(BodyRefusal{500, "the upload could not be named"});
    auto spool = make_spool();
    if (!spool) return std::unexpected(std::move(spool.error()));
    spools_.emplace(*id, std::move(*spool));
    rewake();
    return std::move(*id);
}

std::expected<std::uint64_t, BodyRefusal> UploadSpools::fill(Spool& spool,
                                                             std::optional<std::uint64_t> announced,
                                                             const ReadSome& read) {
    const std::uint64_t room = limits_.upload - spool.size;
    const BodyRefusal part_over{413, fmt::format("an upload part over {} bytes", limits_.part)};
    const BodyRefusal upload_over{413, fmt::format("an upload over {} bytes", limits_.upload)};
    if (announced && *announced > limits_.part) return std::unexpected(part_over);
    if (announced && *announced > room) return std::unexpected(upload_over);

    const BodyBounds bounds{static_cast<std::size_t>(std::min<std::uint64_t>(limits_.part, room)),
                            announced};
    // The disk's share is taken before a byte is written: all the part may bring, given back
    // down to what it brought once it is in.
    if (!spool.hold->disk.grow(static_cast<std::size_t>(announced.value_or(bounds.limit))))
        return std::unexpected(BodyRefusal{503, "the uploads at once would hold too many bytes"});
    std::uint64_t end = spool.size;
    const auto written = spool_bounded(read, bounds, [&](const char* data, std::size_t n) {
        if (!write_spool_at(spool.fd, data, n, end)) return false;
        end += n;
        return true;
    });
    spool.touched = clock_();
    if (written) spool.size += *written;
    spool.hold->disk.shrink_to(static_cast<std::size_t>(spool.size));
    if (!written) {
        // What the part wrote goes; the next part starts where this one did.
        if (::ftruncate(spool.fd, static_cast<off_t>(spool.size)) != 0) {
            // Bytes past the size are never read, and the next part writes over them.
        }
        if (written.error().status == 413)
            return std::unexpected(bounds.limit < limits_.part ? upload_over : part_over);
        return std::unexpected(written.error());
    }
    return spool.size;
}

std::expected<std::uint64_t, BodyRefusal> UploadSpools::append(
    std::string_view id, std::optional<std::string_view> offset,
    std::optional<std::uint64_t> announced, const ReadSome& read) {
    drop_idle();
    const auto at = spools_.find(id);
    if (at == spools_.end()) return std::unexpected(unknown_upload());
    Spool& spool = at->second;
    const auto start = decimal(offset);
    if (!start) return std::unexpected(BodyRefusal{400, "an upload part needs its offset"});
    // Parts go on at the end only: a page cannot write over what it sent, nor leave a hole.
    if (*start != spool.size) {
        return std::unexpected(BodyRefusal{
            409, fmt::format("the part starts at {}; the upload holds {} bytes", *start,
                             spool.size)});
    }
    auto size = fill(spool, announced, read);
    rewake();
    return size;
}

std::expected<TakenUpload, BodyRefusal> UploadSpools::take(std::string_view id) {
    drop_idle();
    const auto at = spools_.find(id);
    if (at == spools_.end()) return std::unexpected(unknown_upload());
    Spool spool = std::move(at->second);
    spools_.erase(at);
    taken_.emplace(std::string(id), spool.hold);
    rewake();
    // The descriptor is the bytes' now, and the file's share of the budget goes with it.
    auto cancelled = spool.hold->cancelled;
    return TakenUpload{
        client_core::UploadBytes::from_file(spool.fd, spool.size, std::move(spool.hold)),
        std::move(cancelled)};
}

std::expected<client_core::UploadBytes, BodyRefusal> UploadSpools::whole(
    std::optional<std::uint64_t> announced, const ReadSome& read) {
    drop_idle();
    rewake();
    // Refused before a file is made.
    if (announced && *announced > limits_.part)
        return std::unexpected(
            BodyRefusal{413, fmt::format("an upload part over {} bytes", limits_.part)});
    auto spool = make_spool();
    if (!spool) return std::unexpected(std::move(spool.error()));
    const auto size = fill(*spool, announced, read);
    if (!size) {
        ::close(spool->fd);  // the file goes with its only descriptor
        return std::unexpected(size.error());
    }
    return client_core::UploadBytes::from_file(spool->fd, *size, std::move(spool->hold));
}

void UploadSpools::cancel(std::string_view id) {
    if (const auto at = spools_.find(id); at != spools_.end()) {
        drop(at);
        rewake();
    } else if (const auto sent = taken_.find(id); sent != taken_.end()) {
        if (const auto hold = sent->second.lock()) hold->cancelled->set();
        taken_.erase(sent);
    }
}

void UploadSpools::clear() {
    while (!spools_.empty()) drop(spools_.begin());
    // No page waits for what the core sends any more.
    for (const auto& [id, sent] : taken_)
        if (const auto hold = sent.lock()) hold->cancelled->set();
    taken_.clear();
    rewake();
}

void UploadSpools::expire() {
    drop_idle();
    rewake(true);
}

void UploadSpools::drop(Spools::iterator at) {
    ::close(at->second.fd);  // the unnamed file goes with its only descriptor
    spools_.erase(at);       // and its share of the budget with it
}

void UploadSpools::drop_idle() {
    const auto now = clock_();
    for (auto at = spools_.begin(); at != spools_.end();) {
        const auto next = std::next(at);
        if (now - at->second.touched >= kUploadIdle) drop(at);
        at = next;
    }
    // The core has closed these files: their ids name nothing any more.
    std::erase_if(taken_, [](const auto& entry) { return entry.second.expired(); });
}

void UploadSpools::rewake(bool spent) {
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& [id, spool] : spools_) {
        const auto at = spool.touched + kUploadIdle;
        if (!due || at < *due) due = at;
    }
    // A spent wake is asked for afresh; else only when the first time due has moved.
    if (!wake_ || (!spent && due == woken_for_)) return;
    woken_for_ = due;
    if (!due) return wake_(std::nullopt);
    wake_(std::max(*due - clock_(), std::chrono::steady_clock::duration::zero()));
}

}  // namespace kestro_desktop::bridge
