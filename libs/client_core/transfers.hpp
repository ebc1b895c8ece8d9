// Moving file bytes between the page, the server and the disk: an attachment going up with its
// progress, an attachment of the signed-in server saved into a folder as it arrives, and the
// images of a guild. The own avatar and banner are calls::set_my_image.
//
// Threading: every operation may run on any thread of the core's runtime, several at once; the
// session's lock is taken only to copy its REST handle. A download writes its file from the
// HTTP client's strand, one piece at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_core/client.hpp"
#include "client_core/download_budget.hpp"
#include "client_core/rest.hpp"
#include "client_core/upload_bytes.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/message.hpp"
#include "protocol/snowflake.hpp"

namespace client_core::transfers {

template <class T>
using Result = boost::asio::awaitable<std::expected<T, ClientError>>;

struct Upload {
    protocol::Snowflake channel_id;
    std::string file_name;
    std::string content_type;
    UploadBytes bytes;
    std::string upload_id;
};

// The attachment the server made; progress goes out as uploadProgress events under the id.
Result<protocol::model::Attachment> upload_attachment(const Client& client, Upload upload);

// Saves `url` under a free form of `file_name` in `folder` and gives the file's path. Only an
// address under the session's own base is fetched, without the token and without following a
// redirect; the file exists only once a successful reply has begun, and a failed download
// removes what it wrote. A file past kMaxDownloadBytes, or past what the downloads under way
// leave of that bound together (download_budget.hpp), is TooLarge; one that would leave less
// than kDiskMargin free on the folder's disk is NoSpace, refused on its announced length or
// stopped as it arrives.
Result<std::filesystem::path> download_attachment(const Client& client, std::string url,
                                                  std::string file_name,
                                                  std::filesystem::path folder);

enum class GuildImageKind { Icon, Banner };
// Replaces a guild's icon or banner, or removes it without an image; the updated guild.
Result<protocol::model::Guild> set_guild_image(const Client& client, protocol::Snowflake guild_id,
                                               GuildImageKind kind,
                                               std::optional<rest::Image> image);

}  // namespace client_core::transfers
