// The bytes of an upload: held in memory, or an open file read one piece at a time as it is
// sent, so that a large file is never held whole.
//
// Threading: one upload reads its bytes from one thread at a time (the HTTP client's).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace client_core {

class UploadBytes {
  public:
    UploadBytes() = default;
    UploadBytes(
        std::string bytes);  // NOLINT(google-explicit-constructor): bytes are the usual case
    // Takes the descriptor, read from its start to `size` bytes and closed with this object;
    // `held` (what the file's owner counts it under) is let go once the file is closed.
    static UploadBytes from_file(int fd, std::uint64_t size, std::shared_ptr<const void> held = {});

    UploadBytes(UploadBytes&& other) noexcept;
    UploadBytes& operator=(UploadBytes&& other) noexcept;
    UploadBytes(const UploadBytes&) = delete;
    UploadBytes& operator=(const UploadBytes&) = delete;
    ~UploadBytes();

    std::uint64_t size() const { return size_; }
    // The next piece of at most `max` bytes, valid until the next call; empty at the end, none
    // when the file could not be read (or ended before its size).
    std::optional<std::string_view> next(std::size_t max);

  private:
    std::string bytes_;  // the bytes in memory, or the buffer of the last piece of a file
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
    std::shared_ptr<const void> held_;
};

}  // namespace client_core
