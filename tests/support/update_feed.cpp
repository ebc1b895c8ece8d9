/*
 * Serves a development build as an update feed from a fake server. The release is read from a
 * folder into memory, and two routes share it: one describes the newer version to a client that
 * asks, the other delivers the file that description points to. The first route also remembers
 * which installs have had the offer, so an install that keeps asking is told once and then gets
 * 204. Without a release the feed answers 204 and the download 404.
 */
#include "support/update_feed.hpp"

#include "support/rest_api.hpp"

#include "protocol/json/json.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestro::test {

namespace {

// Opening at the end makes `tellg` the file's size, so the string is allocated once and filled
// after seeking back. An empty file gives an empty string; one that cannot be opened or fully read
// gives nothing.
std::optional<std::string> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(out.data(), static_cast<std::streamsize>(out.size()))) return std::nullopt;
  return out;
}

}  // namespace

std::optional<UpdateRelease> load_update_release(const std::filesystem::path& folder) {
    auto version = read_all(folder / "version");
    auto file = read_all(folder / "kestro");
    auto signature = read_all(folder / "kestro.minisig");
    if (!version || !file || !signature) return std::nullopt;
    // A version file usually ends in a newline. Left in, "1.2.3\n" would never equal the version
    // in a request path, and a client already up to date would be offered the release again.
    while (!version->empty() && (version->back() == '\n' || version->back() == ' '))
        version->pop_back();
    return UpdateRelease{*version, std::move(*file), std::move(*signature)};
}

void serve_updates(FakeServer& server, std::optional<UpdateRelease> release) {
    struct Offers {
        std::mutex mutex;
        std::set<std::string> served;  // install ids that were offered the release
    };
    // The handlers run after this function has returned, so they share ownership of the release
    // and the offers instead of referring to locals.
    auto offers = std::make_shared<Offers>();
    auto shared = std::make_shared<const std::optional<UpdateRelease>>(std::move(release));
    const std::string base = server.url();
    server.on("GET", "/v1/updates/*", [shared, offers, base](const RecordedRequest& request) {
        const auto parts = split_path(request.path);  // v1 updates channel target arch version
        if (!*shared || parts.size() != 6 || parts[5] == (*shared)->version)
            return Reply::empty(204);
        {
            std::lock_guard lock(offers->mutex);
            // `second` is false when the id was already in the set. Requests without an
            // `installId` all count as the empty id and so share a single offer.
            if (!offers->served.insert(query_value(request.query, "installId").value_or("")).second)
                return Reply::empty(204);
        }
        const auto& r = **shared;
        return Reply::json(
            200,
            "{\"version\":" + protocol::json::to_json(r.version) +
                ",\"notes\":\"A newer development build.\",\"pub_date\":\"2026-01-01T00:00:00Z\","
                "\"url\":" +
                protocol::json::to_json(base + "/v1/updates/files/kestro") +
                ",\"signature\":" + protocol::json::to_json(base64_encode(r.signature)) + "}");
    });
    // Registered last: the later route wins over the feed's prefix.
    server.on("GET", "/v1/updates/files/kestro", [shared](const RecordedRequest&) {
        if (!*shared) return Reply::text(404, "no release");
        Reply r;
        r.status = 200;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.body = (*shared)->file;
        return r;
    });
}

// Turns three bytes into four characters of 6 bits each: "Man" gives "TWFu". A remainder is filled
// up with "=", so "Ma" gives "TWE=" and "M" gives "TQ==". The casts to unsigned char keep bytes
// above 127 from being sign-extended over their neighbours.
std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace kestro::test
