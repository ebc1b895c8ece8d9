/*
 * Hands out an upload in pieces from a string or a file descriptor; a negative fd_ means the bytes
 * are in memory. Both kinds advance the same offset, and moving an object passes the descriptor
 * on, so that one owner closes it.
 */
#include "client_core/upload_bytes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace client_core {

// Relies on bytes_ being declared before size_: the length is read after the move has filled
// bytes_.
UploadBytes::UploadBytes(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

UploadBytes UploadBytes::from_file(int fd, std::uint64_t size, std::shared_ptr<const void> held) {
    UploadBytes out;
    out.fd_ = fd;
    out.size_ = size;
    out.held_ = std::move(held);
    return out;
}

UploadBytes::UploadBytes(UploadBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      offset_(std::exchange(other.offset_, 0)),
      held_(std::move(other.held_)) {}

UploadBytes& UploadBytes::operator=(UploadBytes&& other) noexcept {
    if (this != &other) {
        // Closed before held_ is replaced below, the same order as in the destructor.
        if (fd_ >= 0) ::close(fd_);
        bytes_ = std::move(other.bytes_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
        offset_ = std::exchange(other.offset_, 0);
        held_ = std::move(other.held_);
    }
    return *this;
}

UploadBytes::~UploadBytes() {
    if (fd_ >= 0) ::close(fd_);
    held_.reset();  // only once the file is gone
}

std::optional<std::string_view> UploadBytes::next(std::size_t max) {
    // With 10 bytes and a max of 4, the pieces are 4, 4, 2 and then 0 bytes long.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - offset_));
    if (fd_ < 0) {
        const std::string_view piece = std::string_view(bytes_).substr(offset_, n);
        offset_ += n;
        return piece;
    }
    bytes_.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r =
            ::pread(fd_, bytes_.data() + got, n - got, static_cast<off_t>(offset_ + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;  // a failure, or a file shorter than it was said to be
        got += static_cast<std::size_t>(r);
    }
    // Reached only with the whole piece read, so a failed call leaves the offset where it was.
    offset_ += n;
    return std::string_view(bytes_);
}

}  // namespace client_core
