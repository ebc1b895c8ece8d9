// Uploads the page sends in parts. WebKit holds a request's body whole in this process while
// the shell reads it, so a file sent in one request costs its size twice here; sent as parts of
// a few MiB, each its own request appended to one spool file, it costs one part at a time.
//
// The page opens an upload (an unguessable id), sends each part with the offset it starts at,
// which must be the upload's current end, and then names the upload in its upload_attachment
// call in place of a body, which takes the file over. An upload not taken is dropped when the
// page cancels it, when the page that opened it goes (a reload, the main view gone), and when it
// has been left alone too long (a wake the owner keeps for it, without waiting for another
// call); its file, unnamed, goes with its descriptor. A small upload sent in one request is
// spooled here too, without an id.
//
// Every upload file counts in one budget, by files and by bytes, from its first part until the
// core has sent it and closed it: a server that holds uploads up cannot make the files pile up
// on the disk. A cancel of an upload the core is sending reaches it through the flag it was
// handed with the file.
//
// Threading: the main thread only (the scheme's requests and the page's lifetime), but for the
// budget's leases, which the core gives back from its own threads as it closes the files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_rules.hpp"
#include "client_core/sync.hpp"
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
// Upload files at once (the composer's tiles, with room; those the core is sending count) and
// the bytes they may hold on the disk together: eight of the largest. How long an upload not yet
// taken may wait for its next part before it is dropped.
inline constexpr std::size_t kMaxOpenUploads = 16;
inline constexpr std::uint64_t kMaxUploadDisk = 8ull * kMaxRawBody;
inline constexpr std::chrono::minutes kUploadIdle{10};

struct UploadLimits {
    std::size_t part = kMaxUploadPart;
    std::uint64_t upload = kMaxRawBody;
    std::size_t open = kMaxOpenUploads;
    std::uint64_t disk = kMaxUploadDisk;
};

// An upload's bytes handed to the core, and the flag a cancel of the page sets while the core
// sends them (none for an upload without an id).
struct TakenUpload {
    client_core::UploadBytes bytes;
    std::shared_ptr<client_core::WatchFlag> cancelled;
};

class UploadSpools {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Asks the owner for one call of expire() after the delay, in place of any asked before;
    // none: no call is needed.
    using Wake = std::function<void(std::optional<std::chrono::steady_clock::duration>)>;
    // Spool files are made in `folder`.
    explicit UploadSpools(std::string folder, UploadLimits limits = {},
                          Clock clock = &std::chrono::steady_clock::now, Wake wake = {});
    UploadSpools(const UploadSpools&) = delete;
    UploadSpools& operator=(const UploadSpools&) = delete;
    ~UploadSpools();

    // A new, empty upload: its id, or why none is opened (503 with too many upload files at
    // once, 500 when no file can be made).
    std::expected<std::string, BodyRefusal> open();

    // Appends one part read through `read`, which must start at `offset` (the header's text:
    // the upload's current size in decimal). A part over the part's limit, or one that would
    // take the upload past its own, is refused (413), as is one the disk budget has no room for
    // (503), unread when `announced` says so. A refused or failed part leaves the upload as it
    // was. The upload's new size.
    std::expected<std::uint64_t, BodyRefusal> append(std::string_view id,
                                                     std::optional<std::string_view> offset,
                                                     std::optional<std::uint64_t> announced,
                                                     const ReadSome& read);

    // The upload's bytes, to be sent; the id names only the cancel from then on. 404 for an
    // unknown id.
    std::expected<TakenUpload, BodyRefusal> take(std::string_view id);

    // An upload sent in one request, at most one part: its bytes spooled, to be sent, under the
    // same limits and budget as a part.
    std::expected<client_core::UploadBytes, BodyRefusal> whole(
        std::optional<std::uint64_t> announced, const ReadSome& read);

    // Drops the upload, if there is one of that id; one the core is sending is told to stop.
    void cancel(std::string_view id);
    // Drops every upload and stops those the core sends: the page that opened them is gone.
    void clear();
    // Drops the uploads left alone too long; the owner's wake calls it.
    void expire();

    std::size_t count() const { return spools_.size(); }  // uploads not yet taken
    // What every upload file holds of the budget, those the core is sending included.
    std::size_t files_held() const { return files_.held(); }
    std::uint64_t bytes_held() const { return disk_.held(); }

  private:
    // What an upload's file holds of the budget for as long as the file lives, and the flag
    // that stops its sending.
    struct Hold {
        BodyBudget::Lease file;
        BodyBudget::Lease disk;
        std::shared_ptr<client_core::WatchFlag> cancelled =
            std::make_shared<client_core::WatchFlag>();
    };
    struct Spool {
        int fd = -1;
        std::uint64_t size = 0;
        std::chrono::steady_clock::time_point touched;
        std::shared_ptr<Hold> hold;
    };
    using Spools = std::map<std::string, Spool, std::less<>>;

    std::expected<Spool, BodyRefusal> make_spool();
    std::expected<std::uint64_t, BodyRefusal> fill(Spool& spool,
                                                   std::optional<std::uint64_t> announced,
                                                   const ReadSome& read);
    void drop(Spools::iterator at);
    void drop_idle();
    void rewake(bool spent = false);

    std::string folder_;
    UploadLimits limits_;
    Clock clock_;
    Wake wake_;
    BodyBudget files_;
    BodyBudget disk_;
    Spools spools_;
    // The uploads the core sends, by id, while their files live.
    std::map<std::string, std::weak_ptr<Hold>, std::less<>> taken_;
    std::optional<std::chrono::steady_clock::time_point> woken_for_;
};

}  // namespace kestro_desktop::bridge
