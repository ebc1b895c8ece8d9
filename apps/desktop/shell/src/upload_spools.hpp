// Uploads the page sends in parts. WebKit holds a request's body whole in this process while
// the shell reads it, so a file sent in one request costs its size twice here; sent as parts of
// a few MiB, each its own request appended to one spool file, it costs one part at a time.
//
// The page opens an upload (an unguessable id), sends each part with the offset it starts at,
// which must be the upload's current end, and then names the upload in its upload_attachment
// call in place of a body, which takes the file over. An upload not taken is dropped when the
// page cancels it, when the page that opened it goes (a reload, the main view gone), and when it
// has been left alone too long; its file, unnamed, goes with its descriptor.
//
// Threading: the main thread only (the scheme's requests and the page's lifetime).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_rules.hpp"
#include "client_core/upload_bytes.hpp"

namespace kestro_desktop::bridge {

// The IPC names of the parts' operations, answered by the scheme itself, and the headers that
// carry an upload's id and a part's offset.
inline constexpr std::string_view kUploadOpen = "upload_open";
inline constexpr std::string_view kUploadPart = "upload_part";
inline constexpr std::string_view kUploadCancel = "upload_cancel";
inline constexpr std::string_view kUploadSpoolHeader = "x-upload-spool";
inline constexpr std::string_view kUploadOffsetHeader = "x-upload-offset";

// The most one part, or an upload sent in one request, may hold (the page sends 4 MiB). A whole
// upload holds at most kMaxRawBody.
inline constexpr std::size_t kMaxUploadPart = 8 * 1024 * 1024;
// Uploads open at once (the composer's tiles, with room), and how long one may wait for its
// next part before it is dropped.
inline constexpr std::size_t kMaxOpenUploads = 16;
inline constexpr std::chrono::minutes kUploadIdle{10};

struct UploadLimits {
    std::size_t part = kMaxUploadPart;
    std::uint64_t upload = kMaxRawBody;
    std::size_t open = kMaxOpenUploads;
};

class UploadSpools {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Spool files are made in `folder`.
    explicit UploadSpools(std::string folder, UploadLimits limits = {},
                          Clock clock = &std::chrono::steady_clock::now);
    UploadSpools(const UploadSpools&) = delete;
    UploadSpools& operator=(const UploadSpools&) = delete;
    ~UploadSpools();

    // A new, empty upload: its id, or why none is opened (503 with too many open, 500 when no
    // file can be made).
    std::expected<std::string, BodyRefusal> open();

    // Appends one part read through `read`, which must start at `offset` (the header's text:
    // the upload's current size in decimal). A part over the part's limit, or one that would
    // take the upload past its own, is refused (413), unread when `announced` says so. A refused
    // or failed part leaves the upload as it was. The upload's new size.
    std::expected<std::uint64_t, BodyRefusal> append(std::string_view id,
                                                     std::optional<std::string_view> offset,
                                                     std::optional<std::uint64_t> announced,
                                                     const ReadSome& read);

    // The upload's bytes, to be sent; the id is unknown from then on. 404 for an unknown id.
    std::expected<client_core::UploadBytes, BodyRefusal> take(std::string_view id);

    // Drops the upload, if there is one of that id.
    void cancel(std::string_view id);
    // Drops every upload: the page that opened them is gone.
    void clear();

    std::size_t count() const { return spools_.size(); }

  private:
    struct Spool {
        int fd = -1;
        std::uint64_t size = 0;
        std::chrono::steady_clock::time_point touched;
    };
    void drop(std::map<std::string, Spool, std::less<>>::iterator at);
    void drop_idle();

    std::string folder_;
    UploadLimits limits_;
    Clock clock_;
    std::map<std::string, Spool, std::less<>> spools_;
};

}  // namespace kestro_desktop::bridge
