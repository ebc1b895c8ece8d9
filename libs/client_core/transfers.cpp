#include "client_core/transfers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <sys/statvfs.h>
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

std::string gib(std::uint64_t bytes) {
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(1ull << 30));
}

// The length a successful reply announces, when it is a plain decimal number.
std::optional<std::uint64_t> announced_length(const platform::http::Response& head) {
    const std::string* value = head.header("content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

std::optional<std::uint64_t> statvfs_free_space(const std::filesystem::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The download's file, made on the first sign of a successful reply and written as the body
// arrives. Lives on the HTTP client's strand until the request ends.
struct DownloadFile {
    DownloadFile(DownloadBudget::Hold hold, ClientConfig::FreeSpace free_space)
        : hold(std::move(hold)), free_space(std::move(free_space)) {}

    std::filesystem::path folder;
    std::string name;
    std::optional<platform::FreeFile> file;
    std::optional<std::string> failure;  // the system's text, once writing failed
    std::optional<ClientError> refusal;  // why the download was refused or stopped
    DownloadBudget::Hold hold;
    ClientConfig::FreeSpace free_space;
    std::uint64_t written = 0;
    std::uint64_t room = 0;  // what may still be written before the disk is looked at again

    // Takes a share of the budget for the announced length and looks at the disk, then makes
    // the file; false, with the refusal or the failure, when the download cannot go on.
    bool open(const platform::http::Response& head) {
        const std::optional<std::uint64_t> length = announced_length(head);
        if (length && !hold.grow_to(*length)) {
            refusal = past_budget();
            return false;
        }
        if (!look_at_disk(length.value_or(1))) return false;
        auto created = platform::create_free_file(folder, name);
        if (!created) {
            failure = created.error().message();
            return false;
        }
        file = std::move(*created);
        return true;
    }

    bool write(std::string_view piece) {
        // A reply without a length holds the budget as it arrives.
        written += piece.size();
        if (!hold.grow_to(written)) {
            refusal = past_budget();
            return false;
        }
        if (piece.size() > room && !look_at_disk(piece.size())) return false;
        room -= piece.size();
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

    // False, with the refusal, when `need` more bytes would leave less than the margin free;
    // otherwise sets what may be written before the next look. A disk that cannot tell is not
    // held against the download.
    bool look_at_disk(std::uint64_t need) {
        const std::optional<std::uint64_t> free =
            free_space ? free_space(folder) : statvfs_free_space(folder);
        if (!free) {
            room = kDiskLookEvery;
            return true;
        }
        const std::uint64_t usable = *free > kDiskMargin ? *free - kDiskMargin : 0;
        if (need > usable) {
            refusal = ClientError::no_space(
                fmt::format("the file needs {} more, and {} may still be written in the folder",
                            gib(need), gib(usable)));
            return false;
        }
        room = std::min(usable, kDiskLookEvery);
        return true;
    }

    ClientError past_budget() const {
        return ClientError::too_large(fmt::format(
            "the downloads under way would hold more than {} together", gib(kMaxDownloadBytes)));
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
    const auto inner = inner_of(client);
    KESTRO_CO_TRY(session, inner->sessions.rest());
    const rest::Rest transport = std::move(session.second);
    // Byte for byte under the base and its "/": another host, or a base that is only a prefix
    // of the host's name, never gets a request.
    const std::string prefix = transport.base() + "/";
    if (!url.starts_with(prefix))
        co_return std::unexpected(ClientError::protocol("not an attachment of this server"));

    auto target = std::make_shared<DownloadFile>(inner->downloads.hold(), inner->config.free_space);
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
            return target->open(head);
        },
        [target](std::string_view piece) { return target->write(piece); }};
    auto reply = co_await transport.http()->send(std::move(request));

    if (target->refusal) {
        target->discard();
        co_return std::unexpected(*target->refusal);
    }
    if (!reply) {
        target->discard();
        if (target->failure) co_return std::unexpected(ClientError::storage(*target->failure));
        if (reply.error().kind == platform::http::TransportError::Kind::TooLarge)
            co_return std::unexpected(ClientError::too_large(
                fmt::format("the file is larger than {}", gib(kMaxDownloadBytes))));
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
