// The server's images as the page shows them (attachment previews, avatars, guild icons and
// banners), read through the process's own HTTP client rather than by the web view: a bound on
// the bytes of each kind, image content only (the reply's type and the bytes' signature), and
// a bound on the size the image declares, so that nothing the server sends can make the page
// decode more than the kind allows.
//
// Threading: `read_image` may run on any thread of the core's runtime, several at once; the
// session's lock is taken only to copy its REST handle. The other functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client_core/client.hpp"

namespace client_core::images {

enum class ImageKind {
    Attachment,  // an attachment's preview, also shown whole in the lightbox
    Avatar,      // a user's avatar or a guild's icon
    Banner,      // a user's or a guild's banner
};

struct ImageBounds {
    std::uint64_t bytes;   // the reply's body
    std::uint64_t pixels;  // width × height as the image declares them; 4 bytes each decoded
    std::uint32_t side;    // the longer side
};

ImageBounds bounds_of(ImageKind kind);

enum class ImageFormat { Png, Jpeg, Gif, Webp };

struct ImageHead {
    ImageFormat format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ImageHead&, const ImageHead&) = default;
};

// "image/png" and so on.
std::string_view content_type_of(ImageFormat format);
// The format a Content-Type names (parameters and case aside); none for any other type.
std::optional<ImageFormat> format_of_type(std::string_view content_type);

// What the first bytes of an image say: its format and declared size once they are there,
// nothing while more bytes are needed, an error text when they are no image of the four formats
// (or declare no size).
std::expected<std::optional<ImageHead>, std::string> probe(std::string_view bytes);

// Why an image was not read: the status the page's route answers with and a short text that
// names neither the address nor the server.
struct Refusal {
    int status = 502;
    std::string text;
    // The same answer would come again (a status, a type, a size): worth remembering.
    bool lasting = false;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Image {
    std::string content_type;  // that of the bytes' format
    std::string bytes;
    ImageHead head;
};

// Reads `address`: a path under the session's base ("/v1/media/…"), or a whole address that
// lies byte for byte under the base and its "/" (an attachment's). Nothing else is ever
// requested. The request carries no token and follows no redirect.
boost::asio::awaitable<std::expected<Image, Refusal>> read_image(const Client& client,
                                                                 ImageKind kind,
                                                                 std::string address);

}  // namespace client_core::images
