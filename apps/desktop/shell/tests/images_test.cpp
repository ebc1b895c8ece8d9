// The page's image route over a real core and the fake server: which addresses it reads (only
// the server's own, never another host or a file), what it refuses (a body without end, one past
// its kind's bound, a type or bytes that are no image, an image declaring too many pixels, a
// redirect), and the cache that reads an image shown many times once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "endpoints_fixture.hpp"
#include "images.hpp"

namespace kestro_desktop::images {
namespace {

using namespace std::chrono_literals;
using client_core::images::ImageKind;
using ServerReply = kestro::test::Reply;

// Drives image requests through parse_route and ImageReader and compares the answers with what the
// fake server was asked. Small builders forge just enough of each format's header to carry a type
// and dimensions, so bodies can be cut, padded or made endless. The ImageRoute fixture begins a
// session and turns the reader's callback into a blocking call. Counting requests by path then
// shows whether an answer came from the server, from the cache or from a refusal made before
// sending.
std::string be32_of(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The first bytes of a PNG of that size; what follows them is not looked at before decoding.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t size = 64) {
    // The explicit lengths keep the zero bytes, at which a plain literal would end. The header
    // comes to 33 bytes: 8 of signature, 4 of length, 4 of name, 8 of dimensions and 9 that close
    // the chunk, its checksum left as zeros.
    std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + be32_of(13) + "IHDR" + be32_of(width) +
                      be32_of(height) + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
    // A size below 33 leaves the header whole; a larger one pads with zeros, so a body can reach
    // an exact byte count while still declaring small dimensions.
    out.resize(std::max(size, out.size()), '\0');
    return out;
}

ServerReply image_reply(std::string body, std::string type = "image/png") {
    ServerReply r;
    r.headers.emplace_back("Content-Type", std::move(type));
    r.body = std::move(body);
    return r;
}

struct ImageRoute : ::testing::Test, testing::CommandFixture {
    // Each test gets a fresh fixture and so its own reader, with an empty cache and counts from
    // zero.
    std::shared_ptr<ImageReader> reader = std::make_shared<ImageReader>(app);

    ImageRoute() { begin_session(); }

    // Waits for the callback, which may come from another thread. A timeout is recorded with
    // ADD_FAILURE because the ASSERT macros return void and cannot be used in a function that
    // returns an Answer; the caller then gets an empty one.
    Answer read(Asked asked, std::shared_ptr<ImageReader> from = nullptr) {
        std::promise<Answer> promise;
        auto answer = promise.get_future();
        (from ? from : reader)->read(std::move(asked), [&promise](Answer a) {
            promise.set_value(std::move(a));
        });
        if (answer.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return answer.get();
    }
    Answer read_media(std::string path, ImageKind kind = ImageKind::Avatar) {
        return read(Asked{kind, std::move(path)});
    }
    // Matches the whole path, so a test that counts requests needs a path of its own.
    std::size_t asked_of(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : rest_requests()) n += r.path == path;
        return n;
    }
};

TEST(ImageRouteAddresses, OnlyTheServersMediaAndAttachments) {
    // A media name keeps its percent escapes, as %C3%A7 shows, while the attachment's url
    // parameter is decoded: %3A becomes a colon and %20 a space.
    const struct {
        std::string path, query;
        std::optional<Asked> asked;
    } cases[] = {
        {"/image/avatars/11/abc", "", Asked{ImageKind::Avatar, "/v1/media/avatars/11/abc"}},
        {"/image/icons/12/a-b_c.d~e", "", Asked{ImageKind::Avatar, "/v1/media/icons/12/a-b_c.d~e"}},
        {"/image/banners/11/x", "", Asked{ImageKind::Banner, "/v1/media/banners/11/x"}},
        {"/image/guild-banners/12/%C3%A7", "",
         Asked{ImageKind::Banner, "/v1/media/guild-banners/12/%C3%A7"}},
        {"/image/attachment", "url=http%3A%2F%2Fh%2Fv1%2Fattachments%2F5%2Fa%20b.png",
         Asked{ImageKind::Attachment, "http://h/v1/attachments/5/a b.png"}},
        // A path that would climb out of the media folder, or reach any other route.
        {"/image/avatars/11/..", "", std::nullopt},
        {"/image/avatars/../11", "", std::nullopt},
        {"/image/avatars/11/a/b", "", std::nullopt},
        {"/image/avatars/11/a%2", "", std::nullopt},
        {"/image/avatars/11", "", std::nullopt},
        {"/image/avatars/11/a?b", "", std::nullopt},
        {"/image/emoji/11/abc", "", std::nullopt},
        {"/image/avatars/11/abc", "x=1", std::nullopt},
        {"/image/attachment", "", std::nullopt},
        {"/image/attachment", "url=", std::nullopt},
        {"/image/attachment", "url=a&url=b", std::nullopt},
        {"/image/attachment/x", "url=a", std::nullopt},
        {"/ipc/whatever", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto asked = parse_route(c.path, c.query);
        if (c.asked) {
            // ASSERT leaves the test here, so the dereference below is never reached without a
            // value.
            ASSERT_TRUE(asked) << c.path << "?" << c.query;
            EXPECT_EQ(*asked, *c.asked) << c.path;
        } else {
            ASSERT_FALSE(asked) << c.path << "?" << c.query << " -> " << asked->address;
            EXPECT_EQ(asked.error().status, 404);
        }
    }
}

// An attachment's address is the server's to give: any that is not under its own base is
// refused before anything is sent, so that the route is no proxy to another host or a file.
TEST_F(ImageRoute, AnAttachmentElsewhereIsNeverFetched) {
    // Every path would answer with a good image, so an address wrongly let through shows up as a
    // 200 and as a recorded request.
    server.set_default([](const kestro::test::RecordedRequest&) { return image_reply(png(4, 4)); });
    const std::string base = server.url();
    // Comparing only the start of the address with the base would let base + "0" through, although
    // the extra digit makes it another address. The base alone, a fragment, a raw space and a
    // scheme in capitals are refused as well.
    const std::vector<std::string> elsewhere = {"file:///etc/passwd",
                                                "http://127.0.0.2:1/v1/attachments/1/a",
                                                base + "0/v1/attachments/1/a",
                                                base,
                                                base + "/v1/a#x",
                                                base + "/v1/a b",
                                                "data:image/png;base64,iVBORw0KGgo=",
                                                "HTTP" + base.substr(4) + "/v1/a"};
    for (const auto& address : elsewhere)
        EXPECT_EQ(read(Asked{ImageKind::Attachment, address}).status, 403) << address;
    // Must stay ahead of the accepted read below, which does send a request.
    EXPECT_TRUE(rest_requests().empty());
    const auto fine = read(Asked{ImageKind::Attachment, base + "/v1/attachments/7/p.png"});
    EXPECT_EQ(fine.status, 200);
    EXPECT_EQ(fine.content_type, "image/png");
    ASSERT_TRUE(fine.bytes);
    EXPECT_EQ(*fine.bytes, png(4, 4));
    // A session is open, yet its credentials must not travel with an attachment request.
    for (const auto& r : rest_requests()) EXPECT_FALSE(r.header("Authorization")) << r.path;
}

TEST_F(ImageRoute, RefusesWhatIsNoBoundedImage) {
    // The first segment's length, 0x10, counts its own two bytes and leads exactly to the frame
    // header that follows. There 0x7530 is 30000, given for height and then width.
    std::string jpeg_huge =
        std::string("\xff\xd8\xff\xe0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
    jpeg_huge += std::string("\xff\xc0\x00\x11\x08\x75\x30\x75\x30\x03", 10);  // 30000 by 30000
    jpeg_huge.resize(200, '\0');
    // Starts as a valid small PNG, so neither the type nor the dimensions can end the reading;
    // only the count of bytes can.
    ServerReply endless = image_reply(png(64, 64));
    endless.chunked = true;
    endless.endless = std::string(64 << 10, '\0');
    // 3 MiB is past an avatar's bound, and a chunked reply announces no length, so the excess
    // shows only while the body is being read.
    ServerReply past_unannounced = image_reply(png(64, 64, 3 << 20));
    past_unannounced.chunked = true;
    past_unannounced.chunk_size = 64 << 10;
    ServerReply untyped;
    untyped.body = png(4, 4);
    ServerReply redirect;
    redirect.status = 302;
    redirect.headers.emplace_back("Location", "/v1/media/avatars/1/fine");
    // 413 stands for too many bytes or pixels, 415 for a type or content that is no accepted
    // image. The bounds are passed by a single byte, as in (2 << 20) + 1. The avatar of 4096 by
    // 4096 is small in bytes but declares 16,777,216 pixels. The PNG cut to 20 bytes ends after
    // its width, so its height cannot be read and it counts as no image.
    const struct {
        std::string name;
        ServerReply reply;
        ImageKind kind;
        int status;
    } cases[] = {
        {"a body that never ends", endless, ImageKind::Avatar, 413},
        {"an endless attachment", endless, ImageKind::Attachment, 413},
        {"an avatar past its 2 MiB", image_reply(png(64, 64, (2 << 20) + 1)), ImageKind::Avatar,
         413},
        {"past its bound without a length", past_unannounced, ImageKind::Avatar, 413},
        {"a banner past its 4 MiB", image_reply(png(64, 64, (4 << 20) + 1)), ImageKind::Banner,
         413},
        {"a page called a picture", image_reply("<html>hi</html>", "text/html"), ImageKind::Avatar,
         415},
        {"a PNG sent as text", image_reply(png(4, 4), "text/plain"), ImageKind::Avatar, 415},
        {"no type at all", untyped, ImageKind::Avatar, 415},
        {"text sent as a PNG", image_reply("<svg onload=alert(1)>"), ImageKind::Attachment, 415},
        {"an SVG", image_reply("<svg/>", "image/svg+xml"), ImageKind::Attachment, 415},
        {"a PNG of 30000 by 30000", image_reply(png(30000, 30000)), ImageKind::Attachment, 413},
        {"an avatar of 4096 by 4096", image_reply(png(4096, 4096)), ImageKind::Avatar, 413},
        {"a JPEG of 30000 by 30000", image_reply(jpeg_huge, "image/jpeg"), ImageKind::Attachment,
         413},
        {"a PNG cut in its header", image_reply(png(4, 4).substr(0, 20)), ImageKind::Avatar, 415},
        {"a redirect", redirect, ImageKind::Avatar, 502},
        {"missing", ServerReply::text(404, "no"), ImageKind::Avatar, 404},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new path for each case keeps a cached answer from standing in for the next one. The
        // path always says avatars, because the bound follows the kind in Asked.
        const std::string path = "/v1/media/avatars/1/case" + std::to_string(n++);
        server.on("GET", path, c.reply);
        const auto started = std::chrono::steady_clock::now();
        const auto answer = read_media(path, c.kind);
        EXPECT_EQ(answer.status, c.status) << c.name;
        // A refusal carries its own plain text type, even where the server declared text/html or
        // image/svg+xml.
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.name;
        // Well below the 20 s that read() waits, so an endless body has to be cut off early to
        // pass.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
        // One request also means that a refused image is not tried again.
        EXPECT_EQ(asked_of(path), 1u) << c.name;
    }
    EXPECT_EQ(asked_of("/v1/media/avatars/1/fine"), 0u);  // the redirect was not followed
}

TEST_F(ImageRoute, ReadsEachOfTheFourFormats) {
    // The dimensions are little-endian: 0x20 by 0x10 is 32 by 16.
    std::string gif = std::string("GIF89a\x20\x00\x10\x00", 10) + std::string(20, '\0');
    // This header stores each dimension less one, so 0x1f and 0x0f again mean 32 by 16.
    std::string webp = "RIFF" + std::string("\x40\0\0\0", 4) + "WEBPVP8X" +
                       std::string("\x0a\0\0\0\0\0\0\0\x1f\0\0\x0f\0\0", 14) + std::string(8, '\0');
    // Uses the 0xc2 frame marker where the oversized JPEG above has 0xc0, and another kind of
    // segment before it, so both variants are covered. Height comes first: 0x30 is 48, then 0x40
    // is 64.
    std::string jpeg =
        std::string("\xff\xd8\xff\xe1\x00\x04\0\0\xff\xc2\x00\x11\x08\x00\x30\x00\x40\x03", 18);
    jpeg.resize(64, '\0');
    // The served type is the plain lower-case name: "IMAGE/WEBP; q=1" goes out as image/webp,
    // without the parameter.
    const struct {
        std::string body, declared, served;
    } cases[] = {
        {png(512, 512), "image/png", "image/png"},
        {gif, "image/gif", "image/gif"},
        {webp, "IMAGE/WEBP; q=1", "image/webp"},
        {jpeg, "image/jpeg", "image/jpeg"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/v1/media/icons/2/f" + std::to_string(n++);
        server.on("GET", path, image_reply(c.body, c.declared));
        const auto answer = read_media(path);
        EXPECT_EQ(answer.status, 200) << c.served << " " << (answer.bytes ? *answer.bytes : "");
        EXPECT_EQ(answer.content_type, c.served);
        ASSERT_TRUE(answer.bytes);
        EXPECT_EQ(*answer.bytes, c.body);
    }
}

// An avatar in a long member list is asked for by every row that shows it, and again each time
// the row comes back into view: the server is asked once, also while the first reading runs.
TEST_F(ImageRoute, ARepeatedImageIsReadOnce) {
    ServerReply slow = image_reply(png(32, 32));
    // Holds the first fetch open long enough for the other threads to ask while it is still
    // running.
    slow.delay = 200ms;
    server.on("GET", "/v1/media/avatars/3/h", slow);
    server.on("GET", "/v1/media/avatars/4/big", image_reply(png(64, 64, 4 << 20)));
    std::vector<std::future<Answer>> answers;
    // launch::async gives each call its own thread; a deferred call would run only at get(), one
    // after another.
    for (int i = 0; i < 40; ++i)
        answers.push_back(
            std::async(std::launch::async, [&] { return read_media("/v1/media/avatars/3/h"); }));
    for (auto& a : answers) {
        const auto answer = a.get();
        EXPECT_EQ(answer.status, 200);
        ASSERT_TRUE(answer.bytes);
        EXPECT_EQ(*answer.bytes, png(32, 32));
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(read_media("/v1/media/avatars/3/h").status, 200);
    // A refusal that would come again is kept too.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(read_media("/v1/media/avatars/4/big").status, 413);
    EXPECT_EQ(asked_of("/v1/media/avatars/3/h"), 1u);
    EXPECT_EQ(asked_of("/v1/media/avatars/4/big"), 1u);
    // 40 parallel, 100 repeated and 20 refused reads make 160 asked, for two paths fetched.
    EXPECT_EQ(reader->counts().asked, 160u);
    EXPECT_EQ(reader->counts().fetched, 2u);
}

// The kept answers stay within their bytes: the least recently used go first.
TEST_F(ImageRoute, TheCacheKeepsWithinItsBytes) {
    // 64 KiB holds at most five bodies of 12 KiB, since five take 60 KiB and a sixth would make
    // 72.
    auto small = std::make_shared<ImageReader>(app, 64 << 10);
    for (int i = 0; i < 8; ++i)
        server.on("GET", "/v1/media/avatars/5/p" + std::to_string(i),
                  image_reply(png(8, 8, 12 << 10)));
    // Going through eight images in the same order with room for five drops each one before its
    // next turn, so the second round fetches again.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(
                read(Asked{ImageKind::Avatar, "/v1/media/avatars/5/p" + std::to_string(i)}, small)
                    .status,
                200);
    EXPECT_LE(small->counts().kept_bytes, std::size_t{64} << 10);
    EXPECT_EQ(asked_of("/v1/media/avatars/5/p0"), 2u);
    // The most recent ones are still kept.
    EXPECT_EQ(read(Asked{ImageKind::Avatar, "/v1/media/avatars/5/p7"}, small).status, 200);
    // Still two, one for each round: the read just above came from the cache.
    EXPECT_EQ(asked_of("/v1/media/avatars/5/p7"), 2u);
}

TEST(ImageRouteSession, WithoutASessionNothingIsRead) {
    // begin_session() is not called here, which is why this test builds the fixture by hand
    // instead of using ImageRoute.
    testing::CommandFixture f;
    auto reader = std::make_shared<ImageReader>(f.app);
    std::promise<Answer> promise;
    reader->read(Asked{ImageKind::Avatar, "/v1/media/avatars/1/a"},
                 [&promise](Answer a) { promise.set_value(std::move(a)); });
    // The future may be taken after the read has started, because a promise keeps a value that was
    // set earlier.
    auto answer = promise.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 503);
    // The 503 must be given before anything reaches the server.
    EXPECT_TRUE(f.rest_requests().empty());
}

}  // namespace
}  // namespace kestro_desktop::images
