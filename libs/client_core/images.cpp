/*
 * Fetches one image from the session's server and judges it while it arrives, so that an
 * unsuitable reply ends early. read_image confines the address to the server, then sends a request
 * whose sink feeds a shared Reading: start judges status and declared type, write collects bytes
 * within the bounds, and check runs probe until the format and size are known. probe picks a
 * format by its signature and reads the dimensions from the header without decoding pixels. Once
 * the request ends, read_image turns the Reading into an Image or a Refusal.
 */
#include "client_core/images.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "platform/http.hpp"

namespace client_core::images {

namespace {

namespace http = platform::http;

// An avatar or icon is drawn at most a few dozen pixels wide and the own ones are sent at 512;
// a banner at 1400 by 400. An attachment's preview is also shown whole: a 16-megapixel photo
// (4,608 by 3,456) is the largest decoded (64 MiB).
constexpr ImageBounds kAvatar{2ull << 20, 2048ull * 2048, 4096};
// The bounds are bytes, pixels and longest side. Pixels and side are limited separately, so a
// banner may be 8192 by 1024 but not 8192 by 8192.
constexpr ImageBounds kBanner{4ull << 20, 4096ull * 2048, 8192};
// The photo named above has 15,925,248 pixels, just under the 16,777,216 allowed here.
constexpr ImageBounds kAttachment{16ull << 20, 16ull << 20, 16384};

// A preview of the largest size on a slow line still arrives; a body that trickles forever ends.
constexpr std::chrono::seconds kAvatarTimeout{15};
// Attachments alone get this longer limit; banners share the avatars' one.
constexpr std::chrono::seconds kAttachmentTimeout{30};

// The casts to unsigned char matter where char is signed: a byte of 0xff would otherwise widen to
// a negative number and spoil the upper bits. No reader here checks the range, so callers test the
// size first.
std::uint32_t be16(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
           static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (be16(b, at) << 16) | be16(b, at + 2);
}
// Low byte first: the bytes 2c 01 give 0x012c, which is 300.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
           static_cast<unsigned char>(b[at]);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
    return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}

using Probed = std::expected<std::optional<ImageHead>, std::string>;

// Shared end of the probes. Some formats can state a zero width or height, which is refused here
// once for all of them.
Probed sized(ImageFormat format, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return std::unexpected("an image of no size");
    return ImageHead{format, width, height};
}

Probed probe_png(std::string_view b) {
    // The signature, then IHDR first: its length, its name, the width and the height.
    if (b.size() < 24) return std::nullopt;
    // The header chunk's type sits at 12, after the 8-byte signature and a 4-byte length that is
    // not examined. Width and height follow at 16 and 20, hence the 24 bytes required above.
    if (b.substr(12, 4) != "IHDR") return std::unexpected("a PNG without its header first");
    return sized(ImageFormat::Png, be32(b, 16), be32(b, 20));
}

Probed probe_gif(std::string_view b) {
    if (b.size() < 10) return std::nullopt;
    // This is the size of the logical screen, right after the 6-byte signature, not that of a
    // single frame.
    return sized(ImageFormat::Gif, le16(b, 6), le16(b, 8));
}

Probed probe_webp(std::string_view b) {
    // Enough for all three kinds below: the extended and the lossy header are both read up to byte
    // 29.
    if (b.size() < 30) return std::nullopt;
    const auto chunk = b.substr(12, 4);
    // The extended header stores each side less one in 24 bits: a stored 511 means 512.
    if (chunk == "VP8X") return sized(ImageFormat::Webp, le24(b, 24) + 1, le24(b, 27) + 1);
    if (chunk == "VP8L") {
        if (static_cast<unsigned char>(b[20]) != 0x2f) return std::unexpected("a bad WebP");
        // Width and height, each less one, are packed into 14 bits apiece from the low end. 512 by
        // 256 is stored as 511 | (255 << 14), or 0x3fc1ff; the masks drop the four bits above.
        const std::uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
        return sized(ImageFormat::Webp, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    if (chunk == "VP8 ") {
        if (b.substr(23, 3) != "\x9d\x01\x2a") return std::unexpected("a bad WebP");
        // Lossy frames store the sides as they are, with no one to add. The top two bits of each
        // field are a scaling hint and are masked off.
        return sized(ImageFormat::Webp, le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff);
    }
    return std::unexpected("a WebP of an unknown kind");
}

Probed probe_jpeg(std::string_view b) {
    // Segments after the start of image, each a marker and (most of them) a length, up to the
    // frame header that holds the size; the scan coming first means there is none.
    std::size_t at = 2;
    // Starts afresh at each call, since probe is given all the bytes so far. Each round moves
    // forward by at least one byte, so the loop ends in a result or runs out of data and asks for
    // more.
    while (true) {
        if (at + 2 > b.size()) return std::nullopt;
        if (static_cast<unsigned char>(b[at]) != 0xff) return std::unexpected("a bad JPEG");
        const auto marker = static_cast<unsigned char>(b[at + 1]);
        if (marker == 0xff) {  // fill
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda) return std::unexpected("a JPEG without a frame");
        if (at + 4 > b.size()) return std::nullopt;
        // The length counts its own two bytes but not the marker, so a value below 2 is
        // impossible.
        const std::uint32_t length = be16(b, at + 2);
        if (length < 2) return std::unexpected("a bad JPEG");
        // The markers c0 to cf are frame headers except c4, c8 and cc, which mean Huffman tables,
        // a reserved value and arithmetic coding settings.
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            // Seven covers the length itself, one byte of precision, and the height and width,
            // which come in that order.
            if (length < 7) return std::unexpected("a bad JPEG");
            if (at + 9 > b.size()) return std::nullopt;
            return sized(ImageFormat::Jpeg, be16(b, at + 7), be16(b, at + 5));
        }
        // May land beyond the bytes received; the test at the top of the loop then asks for more.
        // A segment at 2 with length 16 leads to 20.
        at += 2 + length;
    }
}

// Takes unsigned char because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// By its uses here, lasting marks refusals that asking again would not be expected to cure, such
// as a wrong type or size; a failed transfer or a missing session is not lasting.
Refusal refusal(int status, std::string text, bool lasting) {
    return Refusal{status, std::move(text), lasting};
}

// What the reading has found so far, on the HTTP client's strand until the request ends.
struct Reading {
    ImageBounds bounds;
    std::optional<ImageFormat> declared;  // the reply's type
    std::optional<ImageHead> head;
    std::string bytes;
    std::optional<Refusal> refused;

    bool start(const http::Response& reply) {
        if (reply.status != 200) {
            // A 404 stays 404 and other failures become 502. Lasting follows the server's own
            // status: a 403 is reported as a lasting 502, a 503 as a passing one.
            refused = refusal(reply.status == 404 ? 404 : 502, "the server has no such image",
                              reply.status >= 400 && reply.status < 500);
            return false;
        }
        const std::string* type = reply.header("content-type");
        // The declared type merely has to be one of the four formats. It is not compared with the
        // bytes, which decide the format in the end.
        declared = type ? format_of_type(*type) : std::nullopt;
        if (!declared) {
            refused = refusal(415, "not an image", true);
            return false;
        }
        return true;
    }

    // Takes a piece; false once the bytes show that the image is refused, which ends the
    // transfer at once: a header that declares too many pixels needs no more of the body.
    bool write(std::string_view piece) {
        // Tested before appending, so the buffer never grows past the bound; a body of exactly
        // that size passes.
        if (bytes.size() + piece.size() > bounds.bytes) {
            refused = refusal(413, "the image is too large", true);
            return false;
        }
        bytes.append(piece);
        // A header may be split over several pieces, so the probe is repeated on the whole buffer
        // until it succeeds; later pieces are just counted and kept.
        if (!head) check();
        return !refused;
    }

    // A probe that needs more bytes changes nothing. The head is set even when its size is then
    // refused, so a reader must look at refused first.
    void check() {
        auto probed = probe(bytes);
        if (!probed) {
            refused = refusal(415, probed.error(), true);
        } else if (*probed) {
            head = **probed;
            const auto& h = *head;
            // The product is taken in 64 bits so that it cannot wrap. For an attachment, 16384 by
            // 1024 is exactly at the limit and passes; 16384 by 1025 does not.
            if (std::max(h.width, h.height) > bounds.side ||
                static_cast<std::uint64_t>(h.width) * h.height > bounds.pixels)
                refused = refusal(413, "the image declares too many pixels", true);
        }
    }
};

}  // namespace

ImageBounds bounds_of(ImageKind kind) {
    switch (kind) {
        case ImageKind::Attachment:
            return kAttachment;
        case ImageKind::Banner:
            return kBanner;
        case ImageKind::Avatar:
            break;
    }
    // A value outside the enumerators also ends up here and gets the smallest bounds.
    return kAvatar;
}

std::string_view content_type_of(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "image/png";
        case ImageFormat::Jpeg:
            return "image/jpeg";
        case ImageFormat::Gif:
            return "image/gif";
        case ImageFormat::Webp:
            break;
    }
    return "image/webp";
}

// Drops parameters and surrounding blanks and ignores case: "Image/PNG; q=1" gives Png. Without a
// semicolon find returns npos and the whole text is kept. "image/jpg" is not recognised.
std::optional<ImageFormat> format_of_type(std::string_view content_type) {
    auto essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
        essence.remove_suffix(1);
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t'))
        essence.remove_prefix(1);
    const std::string type = lower(essence);
    for (auto format : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif, ImageFormat::Webp})
        if (type == content_type_of(format)) return format;
    return std::nullopt;
}

// Has three outcomes: a head when the size is known, an empty optional when more bytes could still
// settle it, and an error when no further bytes would help.
std::expected<std::optional<ImageHead>, std::string> probe(std::string_view bytes) {
    struct Signature {
        std::string_view magic;
        Probed (*read)(std::string_view);
    };
    static constexpr std::array<Signature, 5> kSignatures{{
        {std::string_view("\x89PNG\r\n\x1a\n", 8), probe_png},
        {std::string_view("\xff\xd8\xff", 3), probe_jpeg},
        {"GIF87a", probe_gif},
        {"GIF89a", probe_gif},
        {"RIFF", probe_webp},
    }};
    for (const auto& s : kSignatures) {
        // Compares as much of the signature as has arrived, so "GIF8" matches the first GIF entry
        // and asks for more instead of being refused.
        const auto n = std::min(bytes.size(), s.magic.size());
        if (bytes.substr(0, n) != s.magic.substr(0, n)) continue;
        if (n < s.magic.size()) return std::nullopt;
        if (s.magic == "RIFF") {
            if (bytes.size() < 12) return std::nullopt;
            // RIFF also wraps other kinds of file, such as sound; those fall through to the error
            // at the end.
            if (bytes.substr(8, 4) != "WEBP") continue;
        }
        return s.read(bytes);
    }
    if (bytes.empty()) return std::nullopt;
    return std::unexpected("not an image");
}

boost::asio::awaitable<std::expected<Image, Refusal>> read_image(const Client& client,
                                                                 ImageKind kind,
                                                                 std::string address) {
    auto session = inner_of(client)->sessions.rest();
    if (!session) co_return std::unexpected(refusal(503, "not signed in", false));
    const rest::Rest transport = std::move(session->second);
    // Byte for byte under the base and its "/": another host, or a base that is only a prefix
    // of the host's name, never gets a request.
    const std::string prefix = transport.base() + "/";
    std::string url = address.starts_with('/') ? transport.base() + address : std::move(address);
    // Spaces, control characters, '#' and backslashes are refused because a URL parser may drop
    // them or read them differently from the plain text comparison below.
    const bool plain = std::ranges::none_of(
        url, [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '#' || c == '\\'; });
    if (!url.starts_with(prefix) || !plain)
        co_return std::unexpected(refusal(403, "not an image of this server", true));

    // Both callbacks share ownership, so the Reading lasts as long as the sink that uses it and is
    // still there for this coroutine after the request.
    auto reading = std::make_shared<Reading>();
    reading->bounds = bounds_of(kind);
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::move(url);
    request.timeout = kind == ImageKind::Attachment ? kAttachmentTimeout : kAvatarTimeout;
    request.max_body = reading->bounds.bytes;
    // The prefix test covers just the address sent; following a redirect could lead to another
    // host.
    request.max_redirects = 0;
    request.sink =
        http::ReplySink{[reading](const http::Response& head) { return reading->start(head); },
                        [reading](std::string_view piece) { return reading->write(piece); }};
    auto reply = co_await transport.http()->send(std::move(request));

    // Looked at before the reply, because a transfer ended by the sink may come back as a
    // transport error that says less than the recorded reason.
    if (reading->refused) co_return std::unexpected(std::move(*reading->refused));
    if (!reply) {
        // The client enforces the same byte limit through max_body and may notice it before write
        // does; both ways give the same 413.
        if (reply.error().kind == http::TransportError::Kind::TooLarge)
            co_return std::unexpected(refusal(413, "the image is too large", true));
        co_return std::unexpected(refusal(502, "the image could not be read", false));
    }
    if (!reading->head) {
        // The whole body came without a complete header.
        reading->check();
        if (reading->refused) co_return std::unexpected(std::move(*reading->refused));
        // For example, a PNG cut off after 20 bytes still has a valid signature, so the probe
        // keeps asking for more and it is refused here.
        if (!reading->head) co_return std::unexpected(refusal(415, "not an image", true));
    }
    Image image;
    image.head = *reading->head;
    // Named after the format found in the bytes, so a PNG that was declared as JPEG is handed on
    // as image/png.
    image.content_type = std::string(content_type_of(image.head.format));
    image.bytes = std::move(reading->bytes);
    co_return image;
}

}  // namespace client_core::images
