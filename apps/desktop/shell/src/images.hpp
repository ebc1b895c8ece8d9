// The page's image route: every server image the page shows is asked of the shell at
// "kestro://app/image/…" and read by the core's bounded reader (client_core/images.hpp), never
// fetched by the web view itself.
//
//   /image/{avatars|banners|icons|guild-banners}/{id}/{hash}   a media image of the server
//   /image/attachment?url={the attachment's address}           an attachment's preview
//
// The answers are kept, bounded in bytes, so that an image drawn in many places (an avatar in a
// long member list) is read from the server once; several asks for one image while it is read
// wait for that one reading.
//
// Threading: `read` may be called from any thread; `done` runs on a thread of the core's runtime
// (or at once on the caller's, for an answer that needs no reading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app.hpp"
#include "client_core/images.hpp"

namespace kestro_desktop::images {

inline constexpr std::string_view kRoutePrefix = "/image/";

// The kept answers' bytes.
inline constexpr std::size_t kCacheBytes = 64u << 20;
// Readings at once; more asks wait their turn, so that the held bodies stay bounded too.
inline constexpr std::size_t kReadingsAtOnce = 6;

struct Asked {
    client_core::images::ImageKind kind;
    std::string address;  // a path under the server's base, or an attachment's address
    friend bool operator==(const Asked&, const Asked&) = default;
};

// What the route's path and query ask for; a refusal for anything else.
std::expected<Asked, client_core::images::Refusal> parse_route(std::string_view path,
                                                               std::string_view query);

// The route's answer: the image, or the refusal's status and text.
struct Answer {
    int status = 200;
    std::string content_type;
    std::shared_ptr<const std::string> bytes;  // shared with the cache
};

class ImageReader : public std::enable_shared_from_this<ImageReader> {
  public:
    // Held in a shared_ptr: a reading keeps the reader until it ends.
    explicit ImageReader(App& app, std::size_t cache_bytes = kCacheBytes);

    void read(Asked asked, std::function<void(Answer)> done);

    struct Counts {
        std::uint64_t asked = 0;    // asks
        std::uint64_t fetched = 0;  // readings from the server
        std::size_t kept_bytes = 0;
    };
    Counts counts() const;

  private:
    struct Entry {
        std::string key;
        Answer answer;
    };
    struct Waiting {
        Asked asked;
        std::vector<std::function<void(Answer)>> done;
    };

    void start(std::string key, Asked asked);
    void finish(const std::string& key, Answer answer, bool keep);

    App& app_;
    const std::size_t cache_bytes_;
    mutable std::mutex mutex_;
    std::list<Entry> kept_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::unordered_map<std::string, Waiting> reading_;
    std::deque<std::string> queued_;  // keys of `reading_` not yet started
    std::size_t running_ = 0;
    Counts counts_;
};

}  // namespace kestro_desktop::images
