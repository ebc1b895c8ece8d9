/*
 * Turns image routes into a kind and an address, and answers them from a bounded in-memory cache
 * or by a reading through the client core. A request either hits the cache, joins a reading of the
 * same key, or opens a new one, which starts at once or queues when all slots are taken. Each
 * reading ends in finish, which stores the answer if it may be kept, hands the slot to the next
 * queued key and then calls the waiting callbacks. The cache, its index, the pending readings, the
 * queue and the counters share one mutex, which is released before callbacks run or readings
 * start.
 */
#include "images.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core.hpp"

namespace kestro_desktop::images {

namespace {

namespace core = client_core::images;
using core::ImageKind;
using core::Refusal;

// Gives -1 for a character that is not a hex digit; callers test for a negative value before using
// the result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path segment as the page encodes it: unreserved characters and whole escapes, never "."
// or "..", which would climb out of the media path.
bool plain_segment(std::string_view s) {
    if (s.empty() || s.size() > 200 || s == "." || s == "..") return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        if (unreserved) continue;
        // Both digits must lie inside the segment: "%4" is refused, "%41" passes.
        if (c != '%' || i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0)
            return false;
        i += 2;
    }
    return true;
}

// Decodes form style, so "+" becomes a space and "%2B" a plus. One broken escape rejects the whole
// string.
std::optional<std::string> percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] != '%') {
            out += s[i];
        } else {
            if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0)
                return std::nullopt;
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        }
    }
    return out;
}

Refusal not_a_route() {
    return Refusal{404, "not an image route", true};
}

Answer refused(const Refusal& why) {
    return Answer{why.status, "text/plain; charset=utf-8",
                  std::make_shared<const std::string>(why.text)};
}

// The kind is part of the key, so one address asked for as two kinds gives two separate entries.
std::string key_of(const Asked& asked) {
    return std::to_string(static_cast<int>(asked.kind)) + " " + asked.address;
}

// Must give the same result when an entry is added and when it is evicted, or kept_bytes drifts. A
// 20-byte key, "image/png" and 1000 bytes of image cost 20 + 9 + 1000 + 128 = 1157.
std::size_t cost_of(const std::string& key, const Answer& answer) {
    return key.size() + answer.content_type.size() + (answer.bytes ? answer.bytes->size() : 0) +
           128;
}

}  // namespace

std::expected<Asked, Refusal> parse_route(std::string_view path, std::string_view query) {
    if (!path.starts_with(kRoutePrefix)) return std::unexpected(not_a_route());
    const auto rest = path.substr(kRoutePrefix.size());
    if (rest == "attachment") {
        constexpr std::string_view key = "url=";
        // A raw "&" would start a second parameter and is refused; one inside the address must
        // arrive as "%26", which decodes to "&" afterwards.
        if (!query.starts_with(key) || query.find('&') != std::string_view::npos)
            return std::unexpected(not_a_route());
        auto url = percent_decoded(query.substr(key.size()));
        if (!url || url->empty()) return std::unexpected(not_a_route());
        return Asked{ImageKind::Attachment, std::move(*url)};
    }
    struct Media {
        std::string_view name;
        ImageKind kind;
    };
    static constexpr std::array<Media, 4> kMedia{{{"avatars", ImageKind::Avatar},
                                                  {"icons", ImageKind::Avatar},
                                                  {"banners", ImageKind::Banner},
                                                  {"guild-banners", ImageKind::Banner}}};
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !query.empty()) return std::unexpected(not_a_route());
    const auto name = rest.substr(0, slash);
    const auto media = std::ranges::find(kMedia, name, &Media::name);
    const auto tail = rest.substr(slash + 1);
    const auto second = tail.find('/');
    if (media == kMedia.end() || second == std::string_view::npos)
        return std::unexpected(not_a_route());
    const auto id = tail.substr(0, second);
    // Takes everything after the second slash, so in "icons/12/ab/c" it is "ab/c", which
    // plain_segment refuses for its slash.
    const auto hash = tail.substr(second + 1);
    if (!plain_segment(id) || !plain_segment(hash)) return std::unexpected(not_a_route());
    // The segments go into the address still escaped, exactly as they were checked.
    return Asked{media->kind, "/v1/media/" + std::string(name) + "/" + std::string(id) + "/" +
                                  std::string(hash)};
}

ImageReader::ImageReader(App& app, std::size_t cache_bytes)
    : app_(app), cache_bytes_(cache_bytes) {}

ImageReader::Counts ImageReader::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void ImageReader::read(Asked asked, std::function<void(Answer)> done) {
    std::string key = key_of(asked);
    std::optional<Answer> kept;
    {
        std::lock_guard lock(mutex_);
        ++counts_.asked;
        if (auto it = index_.find(key); it != index_.end()) {
            // Moves the entry to the front as the most recently used; splice keeps the iterator
            // stored in index_ valid.
            kept_.splice(kept_.begin(), kept_, it->second);
            kept = it->second->answer;
        } else if (auto waiting = reading_.find(key); waiting != reading_.end()) {
            // The key is already being read or queued, so this callback shares that result and no
            // second fetch is made.
            waiting->second.done.push_back(std::move(done));
            return;
        } else {
            // The entry keeps its own copy of the request, so a queued reading can later be
            // started from its key alone.
            reading_.emplace(key, Waiting{asked, {}}).first->second.done.push_back(std::move(done));
            if (running_ >= kReadingsAtOnce) {
                queued_.push_back(std::move(key));
                return;
            }
            // The slot is taken under the same lock as the check, so two callers cannot both claim
            // the last one.
            ++running_;
        }
    }
    if (kept) return done(std::move(*kept));
    start(std::move(key), std::move(asked));
}

void ImageReader::start(std::string key, Asked asked) {
    auto core = app_.state.get<Core>();
    auto client = core ? core->client() : std::nullopt;
    // Not kept, so the same request is tried afresh once there is a client. It still goes through
    // finish, which answers the waiters and passes on the slot.
    if (!client) return finish(key, refused(Refusal{503, "not signed in", false}), false);
    {
        std::lock_guard lock(mutex_);
        ++counts_.fetched;
    }
    // The lambda takes its state as parameters, not captures: the coroutine frame holds the
    // parameters, while the closure is gone after this statement. The shared pointer keeps the
    // reader alive until the reading ends.
    boost::asio::co_spawn(
        app_.executor,
        [](std::shared_ptr<ImageReader> self, client_core::Client client, std::string key,
           Asked asked) -> boost::asio::awaitable<void> {
            auto image = co_await core::read_image(client, asked.kind, std::move(asked.address));
            // A lasting refusal is cached like an image; any other is fetched again on the next
            // request.
            if (!image) co_return self->finish(key, refused(image.error()), image.error().lasting);
            self->finish(key,
                         Answer{200, std::move(image->content_type),
                                std::make_shared<const std::string>(std::move(image->bytes))},
                         true);
        }(shared_from_this(), std::move(*client), std::move(key), std::move(asked)),
        boost::asio::detached);
}

void ImageReader::finish(const std::string& key, Answer answer, bool keep) {
    std::vector<std::function<void(Answer)>> done;
    std::optional<std::pair<std::string, Asked>> next;
    {
        std::lock_guard lock(mutex_);
        if (auto it = reading_.find(key); it != reading_.end()) {
            done = std::move(it->second.done);
            reading_.erase(it);
        }
        const std::size_t cost = cost_of(key, answer);
        // An answer dearer than a quarter of the cache is delivered but not stored, so one large
        // image cannot push out most of the others.
        if (keep && cost <= cache_bytes_ / 4 && !index_.contains(key)) {
            kept_.push_front(Entry{key, answer});
            index_[key] = kept_.begin();
            counts_.kept_bytes += cost;
            // Evicts from the least recently used end. The new entry sits at the front and costs
            // at most a quarter of the limit, so the loop stops before reaching it.
            while (counts_.kept_bytes > cache_bytes_) {
                const Entry& last = kept_.back();
                counts_.kept_bytes -= cost_of(last.key, last.answer);
                // The index entry goes first, because last.key dies with the list node.
                index_.erase(last.key);
                kept_.pop_back();
            }
        }
        if (!queued_.empty()) {
            std::string queued = std::move(queued_.front());
            queued_.pop_front();
            // The slot passes straight to the next key, so running_ stays as it is. The entry
            // remains in reading_ until its own finish, so later requests can still join it.
            next.emplace(queued, reading_.at(queued).asked);
        } else {
            --running_;
        }
    }
    // Runs without the lock, because a callback may call read, which locks mutex_ itself.
    for (auto& d : done) d(answer);
    if (next) start(std::move(next->first), std::move(next->second));
}

}  // namespace kestro_desktop::images
