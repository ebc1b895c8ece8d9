#include "client_core/transfers.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <unistd.h>

#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "client_core/try.hpp"
#include "platform/paths.hpp"

namespace client_core::transfers {

namespace {

constexpr std::chrono::seconds kDownloadTimeout{600};

std::string system_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// The download's file, made on the first sign of a successful reply and written as the body
// arrives. Lives on the HTTP client's strand until the request ends.
struct DownloadFile {
    std::filesystem::path folder;
    std::string name;
    std::optional<platform::FreeFile> file;
    std::optional<std::string> failure;  // the system's text, once writing failed

    bool open() {
        auto created = platform::create_free_file(folder, name);
        if (!created) {
            failure = created.error().message();
            return false;
        }
        file = std::move(*created);
        return true;
    }

    bool write(std::string_view piece) {
        while (!piece.empty()) {
            const ssize_t n = ::write(file->fd(), piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = system_text(n < 0 ? errno : EIO);
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Closes the file; a close failure is the last write's failure.
    bool close() {
        const int fd = file->release();
        if (::close(fd) != 0 && !failure) failure = system_text(errno);
        return !failure;
    }

    // A download that did not complete leaves nothing behind under the user's name.
    void discard() {
        if (!file) return;
        if (file->fd() >= 0) ::close(file->release());
        std::error_code ignored;
        std::filesystem::remove(file->path(), ignored);
    }
};

}  // namespace

Result<protocol::model::Attachment> upload_attachment(const Client& client, Upload upload) {
    const auto inner = inner_of(client);
    KESTRO_CO_TRY(session, inner->sessions.rest());
    const rest::Rest transport = std::move(session.second);
    co_return co_await transport.upload_attachment(
        upload.channel_id, std::move(upload.file_name), std::move(upload.content_type),
        std::move(upload.bytes), std::move(upload.upload_id), inner->event_hub());
}

Result<std::filesystem::path> download_attachment(const Client& client, std::string url,
                                                  std::string file_name,
                                                  std::filesystem::path folder) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const rest::Rest transport = std::move(session.second);
    // Byte for byte under the base and its "/": another host, or a base that is only a prefix
    // of the host's name, never gets a request.
    const std::string prefix = transport.base() + "/";
    if (!url.starts_with(prefix))
        co_return std::unexpected(ClientError::protocol("not an attachment of this server"));

    auto target = std::make_shared<DownloadFile>();
    target->folder = std::move(folder);
    target->name = std::move(file_name);

    platform::http::Request request;
    request.method = platform::http::Method::Get;
    request.url = std::move(url);
    request.timeout = kDownloadTimeout;
    request.max_body = kMaxDownloadBytes;
    request.sink = platform::http::ReplySink{
        [target](const platform::http::Response& head) {
            if (head.status < 200 || head.status >= 300) return false;
            return target->open();
        },
        [target](std::string_view piece) { return target->write(piece); }};
    auto reply = co_await transport.http()->send(std::move(request));

    if (!reply) {
        target->discard();
        if (target->failure) co_return std::unexpected(ClientError::storage(*target->failure));
        // A time-out is a network failure here too: the download's own limit ran out.
        co_return std::unexpected(ClientError::network(reply.error().message));
    }
    if (reply->status < 200 || reply->status >= 300) {
        target->discard();
        co_return std::unexpected(ClientError(rest::error_from_response(reply->status, "")));
    }
    if (!target->file) {
        // The head came but the file could not be made.
        co_return std::unexpected(
            ClientError::storage(target->failure.value_or("the file could not be created")));
    }
    if (!target->close()) {
        const std::string failure = *target->failure;
        target->discard();
        co_return std::unexpected(ClientError::storage(failure));
    }
    co_return target->file->path();
}

Result<protocol::model::Guild> set_guild_image(const Client& client, protocol::Snowflake guild_id,
                                               GuildImageKind kind,
                                               std::optional<rest::Image> image) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const rest::Rest transport = std::move(session.second);
    std::string path = "/v1/guilds/" + protocol::to_string(guild_id) +
                       (kind == GuildImageKind::Banner ? "/banner" : "/icon");
    co_return co_await transport.put_image<protocol::model::Guild>(std::move(path),
                                                                   std::move(image));
}

}  // namespace client_core::transfers
