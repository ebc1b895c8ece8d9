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

UploadSpools::UploadSpools(std::string folder, UploadLimits limits, Clock clock)
    : folder_(std::move(folder)), limits_(limits), clock_(std::move(clock)) {}

UploadSpools::~UploadSpools() {
    clear();
}

std::expected<std::string, BodyRefusal> UploadSpools::open() {
    drop_idle();
    if (spools_.size() >= limits_.open)
        return std::unexpected(BodyRefusal{503, "too many uploads open at once"});
    auto id = random_id();
    if (!id || spools_.contains(*id))
        return std::unexpected(BodyRefusal{500, "the upload could not be named"});
    const int fd = open_spool_file(folder_);
    if (fd < 0) return std::unexpected(BodyRefusal{500, "the upload could not be stored"});
    spools_.emplace(*id, Spool{fd, 0, clock_()});
    return std::move(*id);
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
    const std::uint64_t room = limits_.upload - spool.size;
    const BodyRefusal part_over{413, fmt::format("an upload part over {} bytes", limits_.part)};
    const BodyRefusal upload_over{413, fmt::format("an upload over {} bytes", limits_.upload)};
    if (announced && *announced > limits_.part) return std::unexpected(part_over);
    if (announced && *announced > room) return std::unexpected(upload_over);

    const BodyBounds bounds{static_cast<std::size_t>(std::min<std::uint64_t>(limits_.part, room)),
                            announced};
    std::uint64_t end = spool.size;
    const auto written = spool_bounded(read, bounds, [&](const char* data, std::size_t n) {
        if (!write_spool_at(spool.fd, data, n, end)) return false;
        end += n;
        return true;
    });
    spool.touched = clock_();
    if (!written) {
        // What the part wrote goes; the next part starts where this one did.
        if (::ftruncate(spool.fd, static_cast<off_t>(spool.size)) != 0) {
            // Bytes past the size are never read, and the next part writes over them.
        }
        if (written.error().status == 413)
            return std::unexpected(bounds.limit < limits_.part ? upload_over : part_over);
        return std::unexpected(written.error());
    }
    spool.size += *written;
    return spool.size;
}

std::expected<client_core::UploadBytes, BodyRefusal> UploadSpools::take(std::string_view id) {
    drop_idle();
    const auto at = spools_.find(id);
    if (at == spools_.end()) return std::unexpected(unknown_upload());
    auto bytes = client_core::UploadBytes::from_file(at->second.fd, at->second.size);
    spools_.erase(at);  // the descriptor is the bytes' now
    return bytes;
}

void UploadSpools::cancel(std::string_view id) {
    if (const auto at = spools_.find(id); at != spools_.end()) drop(at);
}

void UploadSpools::clear() {
    while (!spools_.empty()) drop(spools_.begin());
}

void UploadSpools::drop(std::map<std::string, Spool, std::less<>>::iterator at) {
    ::close(at->second.fd);  // the unnamed file goes with its only descriptor
    spools_.erase(at);
}

void UploadSpools::drop_idle() {
    const auto now = clock_();
    for (auto at = spools_.begin(); at != spools_.end();) {
        const auto next = std::next(at);
        if (now - at->second.touched > kUploadIdle) drop(at);
        at = next;
    }
}

}  // namespace kestro_desktop::bridge
